// picclient: looks up and fetches archived photos from the picture server.
//
//   picclient [--host HOST] [--port PORT] [--timeout SECONDS] lookup NAME
//   picclient [...] fetch FILENAME [--output FILE]
//   picclient [...] get NAME [--output FILE] [--split DIR]
//   picclient split FILE DIR
//
// NAME is the addressed name of an event: 12-character controller
// identifier, "_", 12-digit hexadecimal time (day, month, year - 2000, hour,
// minute, second). "lookup" prints the stored file name the server reports
// (or "none"); "fetch" downloads a stored file name as the lookup printed it;
// "get" does both. "split" writes the pictures of a multi-frame file as
// separate JPEG files. Exit status: 0 done, 1 not found or not readable,
// 2 usage or connection failure, 3 a reply cut short or malformed.

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "archive/multi_frame.h"

namespace {

// Exit codes for main. kUsage also covers a failed connection or exchange and a local file that
// cannot be read or written, because Exchange and WriteFile failures are mapped to it.
constexpr int kDone = 0;
constexpr int kNotFound = 1;
constexpr int kUsage = 2;
constexpr int kBadReply = 3;

// ParseArgs fills this. `words` collects every argument that is not an option or an option's
// value, so options may come before or after the command words, as in "get NAME --output x.jpg".
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "7727";
  // Applied as SO_RCVTIMEO and SO_SNDTIMEO, so it limits each blocking send or recv, not the whole
  // exchange.
  int timeout_seconds = 30;
  std::string output;
  std::string split_dir;
  std::vector<std::string> words;
};

void PrintUsage() {
  std::cerr << "usage: picclient [--host HOST] [--port PORT] [--timeout SECONDS] COMMAND\n"
               "  lookup NAME                            stored file name of an event, or none\n"
               "  fetch FILENAME [--output FILE]         download a stored file (no .jpg)\n"
               "  get NAME [--output FILE] [--split DIR] lookup, then fetch\n"
               "  split FILE DIR                         pictures of a multi-frame file\n";
}

// Returns nothing for --help, for an option that has no following value, or for a timeout that
// atoi reads as zero or less. Non-numeric text such as "abc" reads as 0 and is rejected. main then
// prints the usage.
std::optional<Options> ParseArgs(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument by advancing i, so the loop does not also treat that value as a
    // command word.
    auto value = [&](std::string& target) {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    if (arg == "--host") {
      if (!value(options.host)) return std::nullopt;
    } else if (arg == "--port") {
      if (!value(options.port)) return std::nullopt;
    } else if (arg == "--timeout") {
      std::string text;
      if (!value(text)) return std::nullopt;
      options.timeout_seconds = std::atoi(text.c_str());
      if (options.timeout_seconds <= 0) return std::nullopt;
    } else if (arg == "--output" || arg == "-o") {
      if (!value(options.output)) return std::nullopt;
    } else if (arg == "--split") {
      if (!value(options.split_dir)) return std::nullopt;
    } else if (arg == "--help" || arg == "-h") {
      return std::nullopt;
    } else {
      options.words.push_back(arg);
    }
  }
  return options;
}

// Sends one request line and returns everything the server sends until it
// closes. Nothing when the server cannot be reached or stops answering.
std::optional<std::string> Exchange(const Options& options, const std::string& request) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(options.host.c_str(), options.port.c_str(), &hints, &found);
  if (rc != 0) {
    std::cerr << "picclient: " << options.host << ": " << ::gai_strerror(rc) << "\n";
    return std::nullopt;
  }
  int fd = -1;
  // Tries the resolved addresses in order and stops at the first that connects. Resetting fd to -1
  // after a failed connect keeps the loop going.
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Set before connecting. Any later recv that waits longer than this fails, and Exchange then
    // returns nothing.
    timeval limit{options.timeout_seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    std::cerr << "picclient: cannot connect to " << options.host << " port " << options.port << ": "
              << std::strerror(errno) << "\n";
    return std::nullopt;
  }
  // The request is a one-letter command followed directly by its argument, such as "R" + name or
  // "F" + file name, ended by CR LF.
  std::string line = request + "\r\n";
  // A single send. A short write counts as a failure and is not retried.
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    std::cerr << "picclient: sending failed: " << std::strerror(errno) << "\n";
    ::close(fd);
    return std::nullopt;
  }
  std::string reply;
  char buffer[65536];
  // Reads until the server closes (recv returns 0), since end of stream marks the end of a reply.
  // EINTR is retried; a timeout or other error abandons the whole reply.
  while (true) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      reply.append(buffer, n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      std::cerr << "picclient: receiving failed: " << std::strerror(errno) << "\n";
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return reply;
}

// The first line of a reply without its CR LF; nothing when there is none.
std::optional<std::string> FirstLine(const std::string& reply, size_t* rest = nullptr) {
  // When asked, rest receives the offset just past the CR LF, which is where a fetch body starts.
  // For example, "123\r\nXYZ" gives the line "123" and rest 5.
  size_t end = reply.find("\r\n");
  if (end == std::string::npos) return std::nullopt;
  if (rest) *rest = end + 2;
  return reply.substr(0, end);
}

int Lookup(const Options& options, const std::string& name, std::string* stored) {
  std::optional<std::string> reply = Exchange(options, "R" + name);
  if (!reply) return kUsage;
  // An empty reply means the server closed without answering. This is reported as not found rather
  // than as a malformed reply.
  if (reply->empty()) {
    std::cerr << "picclient: the server closed without a reply (malformed name?)\n";
    return kNotFound;
  }
  std::optional<std::string> line = FirstLine(*reply);
  // A lookup reply must be exactly one line with nothing after it. For example, a 20-byte reply
  // needs an 18-character line.
  if (!line || line->size() + 2 != reply->size()) {
    std::cerr << "picclient: malformed reply\n";
    return kBadReply;
  }
  if (*line == "none") {
    std::cout << "none\n";
    return kNotFound;
  }
  *stored = *line;
  std::cout << *line << "\n";
  return kDone;
}

// Checking the stream state after close catches open, write and close failures alike.
bool WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) std::cerr << "picclient: cannot write " << path << "\n";
  return static_cast<bool>(out);
}

// Names the pictures after the input's stem, numbered from 1. For example, "a/b.jpg" holding two
// pictures gives DIR/b_1.jpg and DIR/b_2.jpg. The result of create_directories is ignored, so a
// missing directory shows up as a write failure.
int Split(const std::string& file_path, std::string_view bytes, const std::string& dir) {
  std::optional<std::vector<std::string_view>> pictures = kestrin::archive::ParseMultiFrame(bytes);
  if (!pictures) {
    std::cerr << "picclient: " << file_path << " is no complete multi-frame file\n";
    return kBadReply;
  }
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string stem = std::filesystem::path(file_path).stem().string();
  for (size_t i = 0; i < pictures->size(); ++i) {
    std::string out =
        (std::filesystem::path(dir) / (stem + "_" + std::to_string(i + 1) + ".jpg")).string();
    if (!WriteFile(out, (*pictures)[i])) return kUsage;
    std::cout << out << ": " << (*pictures)[i].size() << " bytes\n";
  }
  return kDone;
}

// The fetch reply is a first line, then the body. The first line is "error" for no such file, "-1"
// for not readable now, or a decimal size followed by exactly that many bytes.
int Fetch(const Options& options, const std::string& file_name) {
  std::optional<std::string> reply = Exchange(options, "F" + file_name);
  if (!reply) return kUsage;
  size_t body = 0;
  std::optional<std::string> line = FirstLine(*reply, &body);
  if (!line) {
    std::cerr << "picclient: "
              << (reply->empty() ? "the server closed without a reply" : "malformed reply") << "\n";
    return reply->empty() ? kNotFound : kBadReply;
  }
  if (*line == "error") {
    std::cerr << "picclient: " << file_name << ": no such file\n";
    return kNotFound;
  }
  if (*line == "-1") {
    std::cerr << "picclient: " << file_name << ": cannot be read now (still being written?)\n";
    return kNotFound;
  }
  long long size = -1;
  std::istringstream parse(*line);
  // The whole line must be one non-negative integer. "12 x" fails the eof check and "-5" fails the
  // sign check.
  if (!(parse >> size) || !parse.eof() || size < 0) {
    std::cerr << "picclient: malformed size line \"" << *line << "\"\n";
    return kBadReply;
  }
  std::string_view bytes = std::string_view(*reply).substr(body);
  // A body shorter or longer than announced gives kBadReply, and nothing is written, so no partial
  // file is left behind.
  if (bytes.size() != static_cast<size_t>(size)) {
    std::cerr << "picclient: announced " << size << " bytes, received " << bytes.size() << "\n";
    return kBadReply;
  }
  // By default the output is the stored name plus ".jpg". "-" writes the bytes to standard output
  // instead.
  std::string output = options.output.empty() ? file_name + ".jpg" : options.output;
  if (output == "-") {
    std::cout.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    std::cout.flush();
  } else {
    if (!WriteFile(output, bytes)) return kUsage;
    std::cout << output << ": " << size << " bytes\n";
  }
  // Split works on the bytes already in memory. It uses `output` only to derive the stem of the
  // picture file names.
  if (!options.split_dir.empty()) return Split(output, bytes, options.split_dir);
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> options = ParseArgs(argc, argv);
  if (!options || options->words.empty()) {
    PrintUsage();
    return kUsage;
  }
  const std::vector<std::string>& words = options->words;
  const std::string& command = words[0];
  // Each command needs its exact word count. Any other combination falls through to the usage
  // message.
  if (command == "lookup" && words.size() == 2) {
    std::string stored;
    return Lookup(*options, words[1], &stored);
  }
  if (command == "fetch" && words.size() == 2) return Fetch(*options, words[1]);
  if (command == "get" && words.size() == 2) {
    std::string stored;
    // "get" stops on any lookup result other than kDone, including "none" (kNotFound) and
    // connection failures.
    int rc = Lookup(*options, words[1], &stored);
    if (rc != kDone) return rc;
    return Fetch(*options, stored);
  }
  if (command == "split" && words.size() == 3) {
    std::ifstream in(words[1], std::ios::binary);
    if (!in) {
      std::cerr << "picclient: cannot read " << words[1] << "\n";
      return kUsage;
    }
    // Reads the whole file into memory before parsing it.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return Split(words[1], bytes, words[2]);
  }
  PrintUsage();
  return kUsage;
}
