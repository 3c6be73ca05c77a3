// kestrin-cipher: the stored form of the server password, as the service
// writes it into vs_settings.ini (connect/pass), for the demo, the tests and
// administrators who prepare settings by hand.
//
//   kestrin-cipher [--key TEXT] password PASSWORD   the stored form of PASSWORD's digest
//   kestrin-cipher [--key TEXT] encrypt TEXT        the stored form of TEXT as given
//   kestrin-cipher [--key TEXT] decrypt STORED      TEXT back from its stored form
//
// The key text is this machine's, read as the service reads it
// (/etc/machine-id), unless --key gives another. Texts are UTF-8. Prints the
// result and a newline. Exit status: 0 done, 2 usage.

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/machine_id.h"
#include "service/password_cipher.h"
#include "util/digests.h"

namespace {

constexpr int kUsage = 2;

int Usage() {
  std::cerr << "usage: kestrin-cipher [--key TEXT] password PASSWORD\n"
               "       kestrin-cipher [--key TEXT] encrypt TEXT\n"
               "       kestrin-cipher [--key TEXT] decrypt STORED\n";
  return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> key;
  if (args.size() >= 2 && args[0] == "--key") {
    key = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 2) return Usage();
  const std::string key_text = key ? *key : kestrin::platform::ReadMachineKey();
  const std::string& command = args[0];
  const std::string& text = args[1];
  if (command == "password") {
    std::cout << kestrin::service::EncipherDigest(kestrin::util::PasswordDigest(text), key_text)
              << "\n";
  } else if (command == "encrypt") {
    std::cout << kestrin::service::EncipherDigest(text, key_text) << "\n";
  } else if (command == "decrypt") {
    std::cout << kestrin::service::DecipherDigest(text, key_text) << "\n";
  } else {
    return Usage();
  }
  return 0;
}
