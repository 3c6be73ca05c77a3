// kestrin-videoserver: photo evidence for an access-control installation.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include <asio/signal_set.hpp>

#include "app/kestrin_videoserver.h"
#include "app/options.h"
#include "platform/allocator.h"
#include "platform/home.h"
#include "platform/resource_limits.h"
#include "platform/systemd.h"
#include "service/version.h"
#include "util/bounded_call.h"

namespace {

using kestrin::app::Options;

constexpr const char* kServiceName = "kestrin-videoserver";
constexpr const char* kDescription = "Kestrin Контроль доступа - Видеосервер";
constexpr const char* kUnitDir = "/etc/systemd/system";

// Wraps the text in double quotes and puts a backslash before each quote and backslash, so a path
// with spaces stays one argument. For example, a b\c becomes "a b\\c".
std::string ShellQuote(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

int Install(const Options& options) {
  // The unit runs the binary that sits beside the current executable and passes the home, which
  // main has already made absolute.
  std::string exe = (kestrin::platform::ExecutableDir() / "kestrin-videoserver").string();
  kestrin::platform::UnitDescription unit{
      kServiceName, kDescription,
      ShellQuote(exe) + " --home " + ShellQuote(options.config.home.string())};
  std::string error = kestrin::platform::InstallUnit(unit, kUnitDir);
  if (!error.empty()) {
    std::cerr << "install failed: " << error << "\n";
    return 1;
  }
  if (!options.silent) std::cout << "Service " << kServiceName << " installed.\n";
  return 0;
}

int Uninstall(const Options& options) {
  std::string error = kestrin::platform::UninstallUnit(kServiceName, kUnitDir);
  if (!error.empty()) {
    std::cerr << "uninstall failed: " << error << "\n";
    return 1;
  }
  if (!options.silent) std::cout << "Service " << kServiceName << " removed.\n";
  return 0;
}

// Runs the service in the foreground: the main thread runs the message loop,
// a service thread runs start, waits for SIGTERM or SIGINT, and runs stop.
int Run(const Options& options) {
  kestrin::platform::ReturnLargeBlocksToSystem();
  kestrin::platform::MainLoop loop;
  kestrin::app::TKestrinVideoserver service(options.config, loop);
  std::promise<void> stop_requested;
  std::future<void> stop_future = stop_requested.get_future();

  asio::signal_set signals(loop.context(), SIGTERM, SIGINT);
  // A cancelled wait arrives with an error code and sets nothing. The wait is armed once, so the
  // promise is set at most once.
  signals.async_wait([&stop_requested](const std::error_code& ec, int) {
    if (!ec) stop_requested.set_value();
  });
  kestrin::platform::IgnoreBrokenPipeSignal();

  int exit_code = 0;
  // Start and stop run on this thread while the main thread is inside loop.Run. The lambda
  // captures locals by reference, and the join below keeps them alive until it ends.
  std::thread service_thread([&] {
    bool started = false;
    try {
      started = service.ServiceStart();
    } catch (const std::exception& e) {
      std::cerr << "start failed: " << e.what() << "\n";
    }
    // A start that fails or throws stops the loop, so loop.Run returns and the process exits with
    // 1 without waiting for a signal.
    if (!started) {
      exit_code = 1;
      loop.Stop();
      return;
    }
    kestrin::platform::NotifyReady();
    stop_future.wait();
    try {
      service.ServiceStop();
    } catch (const std::exception& e) {
      std::cerr << "stop: " << e.what() << "\n";
    }
    // loop.Run returns only after this, so the main thread joins once ServiceStop has finished.
    loop.Stop();
  });
  loop.Run();
  service_thread.join();
  signals.cancel();
  return exit_code;
}

}  // namespace

int main(int argc, char** argv) {
  Options options = kestrin::app::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  // Without --home, the home is the executable's directory. Either way it is made absolute, and if
  // that fails, ec is set and the home becomes an empty path.
  if (!options.home_given) options.config.home = kestrin::platform::ExecutableDir();
  std::error_code ec;
  options.config.home = std::filesystem::absolute(options.config.home, ec);

  switch (options.action) {
    case Options::Action::kError:
      std::cerr << options.error << "\n" << kestrin::app::UsageText();
      // Usage errors exit with 2, apart from the 1 used for a failed install, uninstall or start.
      return 2;
    case Options::Action::kHelp:
      std::cout << kestrin::app::UsageText();
      return 0;
    case Options::Action::kVersion:
      std::cout << "kestrin-videoserver " << KESTRIN_VERSION_TEXT << "\n";
      return 0;
    case Options::Action::kInstall:
      return Install(options);
    case Options::Action::kUninstall:
      return Uninstall(options);
    case Options::Action::kRun:
      break;
  }
  const int exit_code = Run(options);
  if (kestrin::util::RunningBoundedCalls() > 0) {
    // A database connect that never came back is still waiting for its
    // server; the client library's exit handler would wait for it too, for
    // minutes. Everything of the service has ended and is written.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    // _Exit skips atexit handlers and static destructors, which is why the streams are flushed by
    // hand just before.
    std::_Exit(exit_code);
  }
  return exit_code;
}
