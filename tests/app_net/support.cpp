/*
 * Helpers for the network tests that pump the Qt event loop while blocking socket work runs
 * elsewhere. get and post build a raw HTTP/1.1 request and hand it to exchange, which uses
 * beside_loop to run a Client on a worker thread while wait_until keeps serving events on the
 * servers' thread. The worker reads until the server closes and parse_answer splits the bytes into
 * status, lower-cased headers and body. The rest are file, temporary-directory and child-process
 * helpers.
 */
#include "tests/app_net/support.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace kavri::app_net::test {

// done is asked before the deadline is checked, so it runs at least once even with a zero
// deadline. Each round pumps events for up to 5 ms and also runs pending deferred deletions, so
// objects released with deleteLater are destroyed while waiting.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::yield();
    // Sleeping in poll lets the sockets wake us; a short slice keeps
    // deadlines honest when nothing else happens.
    ::poll(nullptr, 0, 1);
  }
  return true;
}

// The lookup is exact, so callers must pass a lower-case name. With a repeated header one of its
// values comes back, and a missing header gives an empty string.
std::string HttpAnswer::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string{} : it->second;
}

// On any failure fd_ ends at -1, which connected() reports as false. A non-empty source is bound
// before connecting; its port stays 0 from the zero initialisation, so the system picks one.
Client::Client(const std::string& host, int port, const std::string& source) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (!source.empty()) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      close();
      return;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

Client::~Client() { close(); }

// Resetting to -1 makes a second call, such as the destructor's after an explicit close, do
// nothing.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// send may write only part of the buffer, so the loop drops what went out and retries. For
// example, 60 of 100 bytes leaves 40. MSG_NOSIGNAL turns a write to a closed peer into an error
// return instead of SIGPIPE.
bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The deadline covers the whole read and is recomputed each round; 500 ms left becomes a 500 ms
// poll. End of stream, an error or a timeout ends the loop, and whatever was gathered is returned.
std::string Client::read_all(std::chrono::milliseconds deadline) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[65536];
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Data that still arrives is discarded while waiting. A recv of zero or an error counts as closed,
// and a deadline or poll failure gives false.
bool Client::closed_by_peer(std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  char buf[4096];
  while (fd_ >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return true;
}

// raw is always kept, and status stays 0 unless the text starts with the HTTP/1.1 status line and
// has a blank line. The status is the three characters after the first space, so "HTTP/1.1 404 Not
// Found" gives 404. Each header splits at its first colon, so "Host: a:80" gives "a:80". The body
// is everything after the blank line, with no length or chunk handling.
HttpAnswer parse_answer(const std::string& raw) {
  HttpAnswer a;
  a.raw = raw;
  const std::size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return a;
  std::string head = raw.substr(0, end);
  std::size_t start = raw.find(' ') + 1;
  a.status = std::stoi(raw.substr(start, 3));
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);  // status line
  while (std::getline(lines, line)) {
    // getline splits on the newline only, so the carriage return of CRLF is removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers.emplace(name, value);
  }
  a.body = raw.substr(end + 4);
  return a;
}

HttpAnswer exchange(const std::string& raw_request, const std::string& host, int port,
                    const std::string& source) {
  // The lambda captures by value because it runs on another thread. If the connection fails, a
  // default answer with status 0 comes back.
  return beside_loop([=] {
    Client c(host, port, source);
    if (!c.connected()) return HttpAnswer{};
    c.send(raw_request);
    return parse_answer(c.read_all());
  });
}

namespace {
// Extra header lines come after Host and before Content-Length. The length counts body bytes, so
// "abc" gives "Content-Length: 3".
std::string request(const std::string& method, const std::string& target, const std::string& body,
                    const std::vector<std::string>& headers, bool with_length) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: test\r\n";
  for (const auto& h : headers) r += h + "\r\n";
  if (with_length) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += "\r\n" + body;
  return r;
}
}  // namespace

HttpAnswer get(const std::string& target, const std::vector<std::string>& headers,
               const std::string& host, int port) {
  return exchange(request("GET", target, {}, headers, false), host, port);
}

HttpAnswer post(const std::string& target, const std::string& body,
                const std::vector<std::string>& headers, const std::string& host, int port) {
  return exchange(request("POST", target, body, headers, true), host, port);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  // Missing parent directories are created first, and trunc replaces any earlier contents.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kavri_app_net_XXXXXX").string();
  // mkdtemp replaces the X characters with a unique suffix and creates the directory.
  path_ = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error_code overload, a missing directory gives an empty list. Sorting keeps
  // comparisons independent of directory order.
  for (const auto& e : std::filesystem::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int run(const QString& program, const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedChannels);
  p.start(program, args);
  // A start failure, a run past 30 s or a crash all give -1, so they stay apart from real exit
  // codes.
  if (!p.waitForFinished(30000)) return -1;
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

}  // namespace kavri::app_net::test
