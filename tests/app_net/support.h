#pragma once
// Helpers of the app network tests: waiting on the Qt event loop with a
// deadline, a blocking HTTP client that runs beside the loop, and fake
// hosts for the three services.

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/net/nearby_service.h"
#include "app/net/update_checker.h"
#include "app/net/web_drop_host.h"

namespace kavri::app_net::test {

using namespace std::chrono_literals;

// Runs the event loop until `done` answers true; false at the deadline.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 20s);

// Runs `work` on a thread of its own while the event loop keeps running
// here (the servers under test live on this thread), and returns its
// result. Fails the test at the deadline.
template <class F>
auto beside_loop(F work, std::chrono::milliseconds deadline = 60s) -> decltype(work()) {
  auto future = std::async(std::launch::async, std::move(work));
  wait_until([&] { return future.wait_for(0s) == std::future_status::ready; }, deadline);
  return future.get();
}

struct HttpAnswer {
  int status = 0;  // 0: no answer (closed or timed out)
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string raw;
  std::string header(const std::string& name) const;
};

// A blocking TCP connection with a receive deadline.
class Client {
 public:
  Client(const std::string& host, int port, const std::string& source = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads until the peer closes (or the deadline); the bytes read.
  std::string read_all(std::chrono::milliseconds deadline = 30s);
  // True when the peer has closed the connection (reads EOF or a reset).
  bool closed_by_peer(std::chrono::milliseconds deadline = 30s);
  void close();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

HttpAnswer parse_answer(const std::string& raw);

// Sends one raw request and reads the whole answer (the server closes).
HttpAnswer exchange(const std::string& raw_request, const std::string& host = "127.0.0.1",
                    int port = 45455, const std::string& source = {});
// GET `target` with optional extra header lines ("Name: value").
HttpAnswer get(const std::string& target, const std::vector<std::string>& headers = {},
               const std::string& host = "127.0.0.1", int port = 45455);
HttpAnswer post(const std::string& target, const std::string& body,
                const std::vector<std::string>& headers = {}, const std::string& host = "127.0.0.1",
                int port = 45455);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// A temporary directory, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Names in a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

// Runs a command to its end (as root inside the namespace); its exit status.
int run(const QString& program, const QStringList& args);

struct Snack {
  QString text;
  SnackKind kind;
};

// One fake app for all three services, with what they asked recorded.
class FakeHost : public WebDropHost, public NearbyHost, public UpdateHost {
 public:
  // WebDropHost
  QString sessionToken() const override { return token; }
  std::optional<QString> activeDropPin() const override { return pin; }
  QStringList sendFiles() const override { return send_files; }
  QString receiveDestination() const override { return destination; }
  std::optional<QString> localNodeId() const override { return node_id; }
  std::optional<QString> lanAddress() const override { return lan_address; }
  bool hasFolders() const override { return has_folders; }
  void firstFolderTicket(std::function<void(std::optional<QString>)> done) override {
    ++ticket_requests;
    if (defer_ticket) {
      deferred_ticket = std::move(done);
      return;
    }
    done(ticket);
  }
  // Hands over the ticket asked for while `defer_ticket` was set.
  void release_ticket() {
    defer_ticket = false;
    if (auto done = std::exchange(deferred_ticket, nullptr)) done(ticket);
  }
  void uploadStored(const QString& name, qint64 bytes) override { uploads.push_back({name, bytes}); }
  void downloadDelivered(const QString& name) override { delivered.push_back(name); }
  void askPairing(const PairingQuestion& q) override {
    questions.push_back(q);
    if (on_question) on_question(q);
  }
  void pairingWithdrawn(quint64 id) override { withdrawn.push_back(id); }
  void pairingAccepted(const PairingQuestion& q) override { accepted.push_back(q); }

  // NearbyHost
  QString firstFolderName() const override { return folder_name; }
  // NearbyHost and UpdateHost
  void showSnack(const QString& text, SnackKind kind) override { snacks.push_back({text, kind}); }

  QString token = QStringLiteral("0123456789abcdef0123456789abcdef");
  std::optional<QString> pin;
  QStringList send_files;
  QString destination;
  std::optional<QString> node_id;
  std::optional<QString> lan_address;
  bool has_folders = true;
  QString folder_name = QStringLiteral("Camera & Photos");
  std::optional<QString> ticket = QStringLiteral("TICKET-1");
  std::function<void(const PairingQuestion&)> on_question;

  int ticket_requests = 0;
  bool defer_ticket = false;
  std::function<void(std::optional<QString>)> deferred_ticket;
  std::vector<std::pair<QString, qint64>> uploads;
  std::vector<QString> delivered;
  std::vector<PairingQuestion> questions;
  std::vector<quint64> withdrawn;
  std::vector<PairingQuestion> accepted;
  std::vector<Snack> snacks;
};

}  // namespace kavri::app_net::test
