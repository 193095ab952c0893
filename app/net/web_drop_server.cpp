#include "app/net/web_drop_server.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkInterface>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/net/http/http_request.h"
#include "app/net/http/web_pages.h"
#include "app/net/http/web_rules.h"
#include "engine/util/secure_compare.h"

Q_LOGGING_CATEGORY(lcWebDrop, "kavri.app.webdrop")

namespace kavri::app_net {

namespace {

using ordered_json = nlohmann::ordered_json;

constexpr std::size_t kPairBodyLimit = 64 * 1024;
constexpr qint64 kSendWindow = 4 * 1024 * 1024;
constexpr std::size_t kIoChunk = 1024 * 1024;
constexpr int kListenBacklog = 1024;
// Connections accepted in one turn of the event loop, at most.
constexpr int kAcceptsPerTurn = 64;

const QByteArray kText = "text/plain; charset=utf-8";
const QByteArray kJson = "application/json; charset=utf-8";
const QByteArray kHtml = "text/html; charset=utf-8";

struct Response {
  int status = 200;
  QByteArray content_type = kText;
  QByteArray body;
  QList<QPair<QByteArray, QByteArray>> extra_headers;
};

const char* reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    default: return "Unknown";
  }
}

QByteArray head_bytes(const Response& r, qint64 content_length) {
  QByteArray out = "HTTP/1.1 " + QByteArray::number(r.status) + ' ' + reason(r.status) + "\r\n";
  out += "Access-Control-Allow-Origin: *\r\n";
  out += "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n";
  out += "Access-Control-Allow-Headers: *\r\n";
  out += "Content-Type: " + r.content_type + "\r\n";
  for (const auto& [name, value] : r.extra_headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + QByteArray::number(content_length) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out;
}

Response text(int status, const QByteArray& body) { return Response{status, kText, body, {}}; }
Response html(int status, const std::string& page) {
  return Response{status, kHtml, QByteArray::fromStdString(page), {}};
}
Response json(int status, const ordered_json& value) {
  return Response{status, kJson, QByteArray::fromStdString(value.dump()), {}};
}
Response forbidden() { return html(403, forbidden_page()); }
Response too_many() { return text(429, "Too many attempts, wait a minute"); }
Response too_large() { return text(413, "Request body too large"); }

// Names tried for an upload before giving up; far beyond any real use.
constexpr unsigned kMaxUploadNumber = 100000;

std::string system_text(int err) { return std::system_category().message(err); }

// A JSON value "used as text": a text as it is, anything else as JSON.
std::optional<std::string> as_text(const ordered_json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string ss(const QString& s) { return s.toStdString(); }

}  // namespace

// One accepted connection: reads one request, answers it, closes.
class WebDropConnection : public QObject {
 public:
  WebDropConnection(WebDropServer& server, QTcpSocket* socket, quint64 id);
  ~WebDropConnection() override;

  // Reads what the client has sent already, at once: a head that came with
  // the connection is read before a later arrival could take its place.
  void start();

  void answerPairing(bool accepted);
  // Aborts the connection at once; the object goes with the next loop turn.
  void closeNow();

 private:
  enum class Plan { Answer, Upload, Pair, Info, Download };

  WebDropHost& host() { return server_.host(); }
  void onReadyRead();
  void onHead();
  void onComplete();
  void onDisconnected();

  void routeCredentialed(const HttpRequestHead& h);
  void planPair(const HttpRequestHead& h);
  void releasePairingPlace();
  std::int64_t now() const { return server_.options().now_ms(); }
  bool locked(bool right_token) { return server_.attempts_.locked(peer_key_, now(), right_token); }
  void recordFailure(Credential which) { server_.attempts_.failed(peer_key_, now(), which); }
  // The question is void without a yes: this address asks nothing for a
  // while.
  void coolDownPairing() {
    server_.pairing_cooldown_.hold(peer_key_, now());
    server_.pairing_unanswered_.failed(now());
  }
  void planUpload(const HttpRequestHead& h);
  bool writeBody(std::string_view piece);
  void finishUpload();
  // Renames the finished upload to its name or a free numbered one; 0, or
  // the system's error.
  int storeKeepingExisting(std::string& stored);
  void abortUpload();
  void planDownload(const HttpRequestHead& h);
  void pumpDownload();
  void answerPair();
  void answerInfo();

  void respond(const Response& r);
  // The whole answer is handed over: close, or linger when the request was
  // not read whole.
  void endAnswer();
  void shutDownSending();
  bool requestReadWhole() const {
    return reader_.complete() || (reader_.head_complete() && !reader_.head().has_body());
  }

  WebDropServer& server_;
  quint64 id_;
  QPointer<QTcpSocket> socket_;
  HttpRequestReader reader_;
  QTimer head_timer_;
  QTimer body_timer_;
  QString peer_;
  std::string peer_key_;
  Plan plan_ = Plan::Answer;
  // Only an upload with the token and a pairing request read on past
  // their head; every other request is answered from it.
  bool reads_body_ = false;
  Response answer_;
  bool responded_ = false;
  bool closed_ = false;
  qint64 to_write_ = 0;
  qint64 written_ = 0;

  // Answered before the request was read whole: waiting for the answer to
  // leave, then reading and dropping what the client still sends.
  bool lingering_ = false;
  bool sending_shut_ = false;
  qint64 dropped_ = 0;
  QTimer linger_timer_;

  // Upload into a temporary file beside the final name.
  int dir_fd_ = -1;
  int tmp_fd_ = -1;
  std::string tmp_name_;
  std::string upload_name_;
  int write_errno_ = 0;
  qint64 upload_bytes_ = 0;

  // Pairing request.
  std::string pair_body_;
  bool pair_too_large_ = false;
  bool holds_pairing_place_ = false;
  QTimer pairing_body_timer_;
  quint64 question_id_ = 0;
  PairingQuestion question_;
  QTimer pairing_timer_;

  // /api/info with the right token.
  bool info_with_ticket_ = false;

  // Download streaming.
  int file_fd_ = -1;
  qint64 file_remaining_ = 0;
  QString download_name_;
  bool download_done_ = false;
};

WebDropConnection::WebDropConnection(WebDropServer& server, QTcpSocket* socket, quint64 id)
    : QObject(&server), server_(server), id_(id), socket_(socket), reader_(server.options().max_head_bytes) {
  socket->setParent(this);
  // Bound what Qt buffers from the peer: the rest waits in the kernel.
  socket->setReadBufferSize(static_cast<qint64>(kIoChunk) * 4);
  peer_ = socket->peerAddress().toString();
  peer_key_ = ss(peer_);
  ++server_.connections_;

  head_timer_.setSingleShot(true);
  connect(&head_timer_, &QTimer::timeout, this, [this] { closeNow(); });
  head_timer_.start(server_.options().head_timeout);
  body_timer_.setSingleShot(true);
  connect(&body_timer_, &QTimer::timeout, this, [this] { closeNow(); });
  linger_timer_.setSingleShot(true);
  connect(&linger_timer_, &QTimer::timeout, this, [this] { closeNow(); });
  pairing_body_timer_.setSingleShot(true);
  connect(&pairing_body_timer_, &QTimer::timeout, this, [this] { closeNow(); });
  pairing_timer_.setSingleShot(true);
  connect(&pairing_timer_, &QTimer::timeout, this, [this] {
    const quint64 id = question_id_;
    server_.removeQuestion(id);
    question_id_ = 0;
    coolDownPairing();
    host().pairingWithdrawn(id);
    respond(forbidden());
  });

  connect(socket, &QTcpSocket::readyRead, this, &WebDropConnection::onReadyRead);
  connect(socket, &QTcpSocket::disconnected, this, &WebDropConnection::onDisconnected);
  connect(socket, &QTcpSocket::bytesWritten, this, [this](qint64 n) {
    written_ += n;
    if (plan_ == Plan::Download && responded_) pumpDownload();
    if (lingering_ && !sending_shut_ && socket_ && socket_->bytesToWrite() == 0) shutDownSending();
  });
}

void WebDropConnection::start() {
  // Qt reads a socket only when its notifier fires on a later turn of the
  // loop; bytes (or the client's close) already in the kernel are taken in
  // now, which hands them to onReadyRead.
  char byte;
  if (::recv(static_cast<int>(socket_->socketDescriptor()), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0)
    socket_->waitForReadyRead(0);
}

WebDropConnection::~WebDropConnection() {
  --server_.connections_;
  server_.connectionLeft(id_);
  releasePairingPlace();
  if (question_id_ != 0) {
    const quint64 id = question_id_;
    server_.removeQuestion(id);
    coolDownPairing();
    host().pairingWithdrawn(id);
  }
  abortUpload();
  if (file_fd_ >= 0) ::close(file_fd_);
}

void WebDropConnection::closeNow() {
  if (closed_) return;
  closed_ = true;
  head_timer_.stop();
  body_timer_.stop();
  pairing_body_timer_.stop();
  pairing_timer_.stop();
  linger_timer_.stop();
  server_.connectionLeft(id_);
  releasePairingPlace();
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
  }
  abortUpload();
  deleteLater();
}

void WebDropConnection::onDisconnected() {
  if (closed_) return;
  if (plan_ == Plan::Download && download_done_ && written_ == to_write_)
    host().downloadDelivered(download_name_);
  closeNow();
}

void WebDropConnection::onReadyRead() {
  if (closed_ || !socket_) return;
  std::vector<char>& buf = server_.io_buffer_;
  while (!closed_ && socket_ && socket_->bytesAvailable() > 0) {
    const qint64 n = socket_->read(buf.data(), static_cast<qint64>(buf.size()));
    if (n <= 0) break;
    // Past the head only a request that reads a body feeds the reader; for
    // any other, what follows (a body it declared, however slow, or a
    // second request) is dropped unread and holds nothing open.
    if (reader_.complete() || responded_ || (reader_.head_complete() && !reads_body_)) {
      dropped_ += n;
      if (lingering_ && dropped_ > server_.options().linger_bytes) closeNow();
      continue;
    }
    // A body that keeps coming keeps its connection.
    if (reader_.head_complete()) body_timer_.start(server_.options().body_timeout);
    std::string_view data(buf.data(), static_cast<std::size_t>(n));
    bool more = true;
    while (more && !closed_) {
      std::size_t used = 0;
      const auto status = reader_.feed(data, used);
      data.remove_prefix(used);
      switch (status) {
        case HttpRequestReader::Status::NeedMore:
          more = false;
          break;
        case HttpRequestReader::Status::HeadReady:
          head_timer_.stop();
          server_.admission_.head_read(id_);
          onHead();
          if (responded_ || closed_ || !reads_body_) more = false;
          else if (reader_.head().has_body()) body_timer_.start(server_.options().body_timeout);
          break;
        case HttpRequestReader::Status::Complete:
          body_timer_.stop();
          onComplete();
          more = false;
          break;
        case HttpRequestReader::Status::HeadTooLarge:
          head_timer_.stop();
          respond(text(431, "Request Header Fields Too Large"));
          more = false;
          break;
        case HttpRequestReader::Status::Malformed:
        case HttpRequestReader::Status::BodyRefused:
          head_timer_.stop();
          body_timer_.stop();
          respond(pair_too_large_ ? too_large() : text(400, "Bad Request"));
          more = false;
          break;
      }
    }
  }
}

void WebDropConnection::onHead() {
  const HttpRequestHead& h = reader_.head();
  const bool get = h.method == "GET";
  const bool post = h.method == "POST";

  if (h.method == "OPTIONS") {
    answer_ = text(200, {});
  } else if (get && h.path == "/api/info") {
    std::optional<std::string> token = h.query_value("token");
    if (!token) token = h.header("x-kavri-token");
    const bool token_ok = token && secure_equals(*token, ss(host().sessionToken()));
    if (token && locked(token_ok)) {
      answer_ = too_many();
    } else {
      if (token && !token_ok) recordFailure(Credential::Token);
      if (token_ok) server_.admission_.credentialed(id_);
      info_with_ticket_ = token_ok;
      plan_ = Plan::Info;
    }
  } else if (post && h.path == "/api/pair") {
    planPair(h);
  } else {
    routeCredentialed(h);
  }

  // Whatever a request declares, only an upload and a pairing request read
  // a body: everything else is answered from its head now, and the body, if
  // one comes, is never read.
  switch (plan_) {
    case Plan::Answer:
    case Plan::Download:
      respond(answer_);
      return;
    case Plan::Info:
      answerInfo();
      return;
    case Plan::Upload:
    case Plan::Pair:
      break;
  }
  reads_body_ = true;
  if (h.has_body() && h.header("expect").value_or("") == "100-continue")
    socket_->write("HTTP/1.1 100 Continue\r\n\r\n");
}

void WebDropConnection::planPair(const HttpRequestHead& h) {
  if (h.header("origin")) {
    // Sent by a web page (a form or a script), never by a device pairing.
    answer_ = forbidden();
  } else if (h.content_length && *h.content_length > kPairBodyLimit) {
    answer_ = too_large();
  } else if (server_.pairing_cooldown_.held(peer_key_, now()) || server_.pairing_unanswered_.closed(now())) {
    answer_ = text(429, "Too many pairing requests, try again later");
  } else if (const WaitingLimit::Verdict place = server_.pairing_.take(id_, peer_key_, now()); !place.taken) {
    answer_ = text(429, "Too many pairing requests, try again later");
  } else {
    // In place of a request whose body is still not whole, if need be.
    if (place.displaced) {
      if (WebDropConnection* displaced = server_.admitted_.value(*place.displaced)) displaced->closeNow();
    }
    holds_pairing_place_ = true;
    plan_ = Plan::Pair;
    // The body is a few hundred bytes sent with the head: one that is not
    // whole soon after it is not coming from a device that pairs, and its
    // place is given back however its bytes are paced.
    pairing_body_timer_.start(server_.options().pairing_body_timeout);
    reader_.set_body_sink([this](std::string_view piece) {
      if (pair_body_.size() + piece.size() > kPairBodyLimit) {
        pair_too_large_ = true;
        return false;
      }
      pair_body_.append(piece);
      return true;
    });
  }
}

void WebDropConnection::releasePairingPlace() {
  if (!holds_pairing_place_) return;
  holds_pairing_place_ = false;
  server_.pairing_.give_back(id_, now());
}

void WebDropConnection::routeCredentialed(const HttpRequestHead& h) {
  const bool get = h.method == "GET";
  const bool post = h.method == "POST";
  const QString& path = QString::fromStdString(h.path);
  const bool page = get && (path == "/" || path == "/upload" || path == "/drop");
  const bool guarded =
      page || (get && (path == "/download" || path == "/info")) || (post && path == "/upload");
  if (!guarded) {
    answer_ = text(404, {});
    return;
  }
  std::optional<std::string> token = h.query_value("token");
  if (!token) token = h.header("x-kavri-token");
  const bool token_ok = token && secure_equals(*token, ss(host().sessionToken()));
  if (locked(token_ok)) {
    answer_ = too_many();
    return;
  }
  const std::optional<QString> active_pin = host().activeDropPin();
  const std::optional<std::string> pin = h.query_value("pin");
  const bool pin_ok = active_pin && pin && secure_equals(*pin, ss(*active_pin));
  if (token_ok || pin_ok) server_.admission_.credentialed(id_);
  const bool offered = active_pin && !host().sendFiles().isEmpty();

  auto download_page_now = [&] {
    std::vector<DownloadRow> rows;
    for (const QString& file : host().sendFiles()) {
      const QFileInfo info(file);
      rows.push_back({std::string(base_name(ss(file))),
                      info.isFile() ? static_cast<std::uint64_t>(info.size()) : 0});
    }
    return html(200, download_page(ss(*active_pin), rows));
  };
  auto deny = [&] {
    // A wrong token with no PIN beside it (or beside a right one) is a
    // failed token check; anything else, no credential at all included,
    // counts as a PIN check.
    recordFailure(token && (!pin || pin_ok) ? Credential::Token : Credential::Pin);
    answer_ = forbidden();
  };

  if (page && path != "/drop") {
    if (offered) {
      if (token_ok || pin_ok) answer_ = download_page_now();
      else deny();
    } else if (token_ok) {
      answer_ = html(200, upload_page(ss(host().sessionToken())));
    } else {
      deny();
    }
  } else if (page) {  // "/drop"
    if (active_pin) {
      if (token_ok || pin_ok) answer_ = download_page_now();
      else deny();
    } else if (token_ok) {
      answer_ = html(200, upload_page(ss(host().sessionToken())));
    } else {
      deny();
    }
  } else if (get && path == "/download") {
    if (token_ok || pin_ok) planDownload(h);
    else deny();
  } else if (get && path == "/info") {
    if (!(token_ok || pin_ok)) {
      deny();
      return;
    }
    ordered_json files = ordered_json::array();
    const QStringList send = host().sendFiles();
    for (const QString& file : send) {
      const QFileInfo info(file);
      files.push_back(ordered_json{{"name", std::string(base_name(ss(file)))},
                                   {"size", info.isFile() ? info.size() : 0}});
    }
    ordered_json body;
    body["success"] = true;
    body["pin"] = active_pin ? ordered_json(ss(*active_pin)) : ordered_json(nullptr);
    body["fileCount"] = send.size();
    body["files"] = std::move(files);
    answer_ = json(200, body);
  } else {  // POST "/upload"
    if (token_ok) planUpload(h);
    else deny();
  }
}

void WebDropConnection::planUpload(const HttpRequestHead& h) {
  const std::string given =
      h.query_value("name").value_or("received_" + std::to_string(server_.options().wall_ms()));
  const std::string cleaned = clean_upload_name(given);
  if (is_restricted_upload_name(cleaned)) {
    answer_ = text(400, "Executable file types are restricted for security");
    return;
  }
  if (is_unusable_upload_name(cleaned)) {
    answer_ = text(400, "Invalid file name");
    return;
  }
  // A name too long for the file system is cut now, before the body comes.
  const std::string name = fit_file_name(cleaned);
  const QString destination = host().receiveDestination();
  if (!QDir().mkpath(destination)) {
    answer_ = text(500, QByteArray::fromStdString(system_text(errno ? errno : EACCES)));
    return;
  }
  // The destination's last component is opened without following a link,
  // and every later step works relative to it.
  dir_fd_ = ::open(QFile::encodeName(destination).constData(),
                   O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd_ < 0) {
    answer_ = text(500, QByteArray::fromStdString(system_text(errno)));
    return;
  }
  const quint64 tag = QRandomGenerator::system()->generate64();
  tmp_name_ = ".kavri-upload-" + QByteArray::number(tag, 16).toStdString() + ".part";
  tmp_fd_ = ::openat(dir_fd_, tmp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (tmp_fd_ < 0) {
    const int err = errno;
    tmp_name_.clear();
    ::close(dir_fd_);
    dir_fd_ = -1;
    answer_ = text(500, QByteArray::fromStdString(system_text(err)));
    return;
  }
  upload_name_ = name;
  plan_ = Plan::Upload;
  reader_.set_body_sink([this](std::string_view piece) { return writeBody(piece); });
}

bool WebDropConnection::writeBody(std::string_view piece) {
  if (write_errno_ != 0) return true;  // the rest of the body is read and dropped
  while (!piece.empty()) {
    const ssize_t n = ::write(tmp_fd_, piece.data(), piece.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_errno_ = errno;
      // Give the space back at once; the answer comes when the body ends.
      ::close(tmp_fd_);
      tmp_fd_ = -1;
      ::unlinkat(dir_fd_, tmp_name_.c_str(), 0);
      tmp_name_.clear();
      return true;
    }
    piece.remove_prefix(static_cast<std::size_t>(n));
    upload_bytes_ += n;
  }
  return true;
}

void WebDropConnection::finishUpload() {
  int err = write_errno_;
  if (err == 0) {
    struct stat st {};
    if (::fstat(tmp_fd_, &st) != 0) err = errno;
    else upload_bytes_ = st.st_size;
  }
  if (err == 0 && ::close(std::exchange(tmp_fd_, -1)) != 0) err = errno;
  std::string stored;
  if (err == 0) err = storeKeepingExisting(stored);
  if (err != 0) {
    abortUpload();
    respond(text(500, QByteArray::fromStdString(system_text(err))));
    return;
  }
  tmp_name_.clear();
  ::close(std::exchange(dir_fd_, -1));
  host().uploadStored(qs(stored), upload_bytes_);
  respond(text(200, "OK"));
}

int WebDropConnection::storeKeepingExisting(std::string& stored) {
  // The upload's name, or when it is taken the first free one of
  // "stem (1).ext", "stem (2).ext", ...: nothing that is there is replaced,
  // not even a file that another writer stores at the same moment.
  for (unsigned n = 0; n <= kMaxUploadNumber; ++n) {
    const std::string name = n == 0 ? upload_name_ : numbered_file_name(upload_name_, n);
    const char* from = tmp_name_.c_str();
    if (::renameat2(dir_fd_, from, dir_fd_, name.c_str(), RENAME_NOREPLACE) == 0) {
      stored = name;
      return 0;
    }
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without RENAME_NOREPLACE: a hard link never replaces
      // anything either.
      if (::linkat(dir_fd_, from, dir_fd_, name.c_str(), 0) == 0) {
        ::unlinkat(dir_fd_, from, 0);
        stored = name;
        return 0;
      }
      err = errno;
    }
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

void WebDropConnection::abortUpload() {
  if (tmp_fd_ >= 0) ::close(std::exchange(tmp_fd_, -1));
  if (!tmp_name_.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, tmp_name_.c_str(), 0);
  tmp_name_.clear();
  if (dir_fd_ >= 0) ::close(std::exchange(dir_fd_, -1));
}

void WebDropConnection::planDownload(const HttpRequestHead& h) {
  const QStringList send = host().sendFiles();
  long long index = 0;
  if (const auto file = h.query_value("file")) {
    bool ok = false;
    const long long parsed = QString::fromStdString(*file).toLongLong(&ok);
    index = ok ? parsed : 0;
  }
  if (send.isEmpty() || index < 0 || index >= send.size()) {
    answer_ = text(404, "File not found in active drop");
    return;
  }
  const QString path = send.at(static_cast<qsizetype>(index));
  // Opened without waiting (a named pipe would wait for a writer), and
  // served only when it is a regular file.
  const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    if (fd >= 0) ::close(fd);
    if (fd < 0 && err != ENOENT && err != ENOTDIR && QFileInfo(path).isFile())
      answer_ = text(500, QByteArray::fromStdString(system_text(err)));
    else
      answer_ = text(404, "File not found on device storage");
    return;
  }
  file_fd_ = fd;
  file_remaining_ = st.st_size;
  const std::string name(base_name(ss(path)));
  download_name_ = qs(name);
  answer_ = Response{200, QByteArray(content_type_for_name(name).data()), {}, {}};
  answer_.extra_headers.append({"Content-Disposition", QByteArray::fromStdString(attachment_disposition(name))});
  plan_ = Plan::Download;
}

void WebDropConnection::pumpDownload() {
  if (closed_ || !socket_ || download_done_) return;
  std::vector<char>& buf = server_.io_buffer_;
  while (file_remaining_ > 0 && socket_->bytesToWrite() < kSendWindow) {
    const std::size_t want = static_cast<std::size_t>(std::min<qint64>(file_remaining_, static_cast<qint64>(buf.size())));
    const ssize_t n = ::read(file_fd_, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The file shrank or failed under us: the length promised cannot be
      // kept, so the browser must see a broken transfer, not a short file.
      closeNow();
      return;
    }
    socket_->write(buf.data(), n);
    file_remaining_ -= n;
  }
  if (file_remaining_ == 0) {
    download_done_ = true;
    ::close(std::exchange(file_fd_, -1));
    endAnswer();
  }
}

void WebDropConnection::onComplete() {
  // Only the two requests that read a body get this far.
  if (plan_ == Plan::Upload) {
    finishUpload();
  } else if (plan_ == Plan::Pair) {
    pairing_body_timer_.stop();
    server_.pairing_.whole(id_);
    answerPair();
  }
}

void WebDropConnection::answerInfo() {
  auto send = [this](std::optional<QString> ticket) {
    ordered_json info;
    info["kavri"] = true;
    info["device_name"] = kDeviceName;
    info["device_type"] = "pc";
    info["ip"] = ss(host().lanAddress().value_or(QString()));
    info["port"] = server_.options().port;
    info["node_id"] = ss(host().localNodeId().value_or(QString()));
    info["has_camera_backup"] = host().hasFolders();
    info["backup_ticket"] = ticket ? ordered_json(ss(*ticket)) : ordered_json(nullptr);
    respond(json(200, info));
  };
  if (info_with_ticket_ && host().hasFolders()) {
    QPointer<WebDropConnection> self(this);
    host().firstFolderTicket([self, send](std::optional<QString> ticket) {
      if (self && !self->closed_) send(std::move(ticket));
    });
  } else {
    send(std::nullopt);
  }
}

void WebDropConnection::answerPair() {
  if (pair_too_large_) {
    respond(text(413, "Request body too large"));
    return;
  }
  ordered_json body;
  try {
    body = ordered_json::parse(pair_body_);
  } catch (const std::exception& e) {
    respond(text(400, QByteArray("Error: ") + e.what()));
    return;
  }
  if (!body.is_object()) {
    respond(text(400, "Error: the request body is not a JSON object"));
    return;
  }
  const std::optional<std::string> ticket = as_text(body, "ticket");
  if (!ticket || ticket->empty()) {
    // Without a usable ticket the request matches no later route.
    respond(text(404, {}));
    return;
  }
  question_.ticket = qs(*ticket);
  question_.folderName = qs(as_text(body, "folder_name").value_or("Synced Peer Photos"));
  question_.deviceName = qs(as_text(body, "device_name").value_or("Nearby Peer"));
  question_.requesterAddress = peer_;
  question_id_ = server_.addQuestion(this);
  question_.id = question_id_;
  pairing_timer_.start(server_.options().pairing_timeout);
  host().askPairing(question_);
}

void WebDropConnection::answerPairing(bool accepted) {
  if (question_id_ == 0 || closed_) return;
  pairing_timer_.stop();
  server_.removeQuestion(question_id_);
  question_id_ = 0;
  if (!accepted) {
    coolDownPairing();
    respond(forbidden());
    return;
  }
  host().pairingAccepted(question_);
  ordered_json body;
  body["status"] = "paired";
  body["folder"] = ss(question_.folderName);
  respond(json(200, body));
}

void WebDropConnection::respond(const Response& r) {
  if (responded_ || closed_ || !socket_) return;
  responded_ = true;
  body_timer_.stop();
  pairing_body_timer_.stop();
  releasePairingPlace();
  const qint64 length = plan_ == Plan::Download && r.status == 200 ? file_remaining_ : r.body.size();
  const QByteArray head = head_bytes(r, length);
  to_write_ = head.size() + length;
  written_ = 0;
  socket_->write(head);
  if (plan_ == Plan::Download && r.status == 200) {
    pumpDownload();
    return;
  }
  socket_->write(r.body);
  endAnswer();
}

void WebDropConnection::endAnswer() {
  // Handed to the system now, so that the connection closes (and gives its
  // place back) at once rather than on a later turn of the loop.
  socket_->flush();
  if (requestReadWhole()) {
    socket_->disconnectFromHost();
    return;
  }
  // The client may still be sending the body that was not read: a close
  // with its bytes unread would reset the connection, and a client that
  // meets the reset while it sends loses the answer too. So the answer is
  // followed by the end of this side's stream alone, and what the client
  // still sends is read and dropped until it closes, within bounds (the
  // answer says "Connection: close" and its length, so a client can stop
  // sending as soon as it has read it).
  head_timer_.stop();
  body_timer_.stop();
  lingering_ = true;
  if (socket_->bytesToWrite() == 0) shutDownSending();
}

void WebDropConnection::shutDownSending() {
  if (closed_ || !socket_ || sending_shut_) return;
  sending_shut_ = true;
  if (::shutdown(static_cast<int>(socket_->socketDescriptor()), SHUT_WR) != 0) {
    closeNow();
    return;
  }
  // Answered whole: the first to give way to a newcomer on a full server.
  server_.admission_.answered(id_);
  linger_timer_.start(server_.options().linger_time);
  if (dropped_ > server_.options().linger_bytes) closeNow();
}

WebDropServer::WebDropServer(WebDropHost& host, WebDropOptions options, QObject* parent)
    : QObject(parent),
      host_(host),
      options_(std::move(options)),
      admission_(static_cast<std::size_t>(options_.max_connections),
                 static_cast<std::size_t>(options_.max_connections_per_address)),
      attempts_(options_.max_failed_attempts, options_.max_failed_attempts_total, options_.attempt_window.count()),
      pairing_(static_cast<std::size_t>(options_.max_pairing_per_address),
               static_cast<std::size_t>(options_.max_pairing_total)),
      pairing_cooldown_(options_.pairing_cooldown.count()),
      pairing_unanswered_(options_.pairing_unanswered_limit, options_.pairing_cooldown.count()),
      io_buffer_(kIoChunk) {
  if (!options_.now_ms) {
    auto timer = std::make_shared<QElapsedTimer>();
    timer->start();
    options_.now_ms = [timer] { return static_cast<std::int64_t>(timer->elapsed()); };
  }
  if (!options_.wall_ms) options_.wall_ms = [] { return QDateTime::currentMSecsSinceEpoch(); };
}

WebDropServer::~WebDropServer() {
  stop();
  // Connections still waiting for their deferred deletion go now, while the
  // server they refer to is whole.
  qDeleteAll(findChildren<WebDropConnection*>(Qt::FindDirectChildrenOnly));
}

bool WebDropServer::running() const { return server_ != nullptr; }

int WebDropServer::openConnections() const { return connections_; }

void WebDropServer::start() {
  if (server_ != nullptr) return;
  if (const auto address = findLanAddress()) emit lanAddressFound(*address);
  auto* server = new QTcpServer(this);
  // A deep accept queue: when hosts churn connections faster than one turn
  // of the event loop takes them, the kernel would otherwise drop the next
  // handshake, and an honest client would wait a second or more for its
  // retry before admission could even see it.
  server->setListenBacklogSize(kListenBacklog);
  // The listener accepts until this many wait to be taken, then pauses until
  // they are. They are taken once the event loop has turned, so that hosts
  // that reconnect as fast as their connections are displaced cannot keep
  // it accepting forever while admitted clients' requests wait unread.
  server->setMaxPendingConnections(kAcceptsPerTurn);
  if (!server->listen(QHostAddress::AnyIPv4, options_.port)) {
    qCDebug(lcWebDrop).noquote() << "Failed to start WebDrop HTTP server: " + server->errorString();
    delete server;
    return;
  }
  server_ = server;
  connect(server_, &QTcpServer::newConnection, this, &WebDropServer::onNewConnection);
  emit runningChanged(true);
}

void WebDropServer::stop() {
  if (server_ == nullptr) return;
  server_->close();
  delete server_;
  server_ = nullptr;
  // Drop open connections at once (stop may be called from inside one of
  // their callbacks, so they are deleted later).
  const auto children = findChildren<WebDropConnection*>(Qt::FindDirectChildrenOnly);
  for (WebDropConnection* c : children) c->closeNow();
  emit runningChanged(false);
}

void WebDropServer::onNewConnection() {
  if (taking_scheduled_) return;
  taking_scheduled_ = true;
  QMetaObject::invokeMethod(this, &WebDropServer::takePendingConnections, Qt::QueuedConnection);
}

void WebDropServer::takePendingConnections() {
  taking_scheduled_ = false;
  while (server_ != nullptr && server_->hasPendingConnections()) {
    QTcpSocket* socket = server_->nextPendingConnection();
    const quint64 id = next_connection_++;
    const ConnectionAdmission::Verdict verdict =
        admission_.arrive(id, ss(socket->peerAddress().toString()), now());
    if (!verdict.admitted) {
      socket->abort();
      socket->deleteLater();
      continue;
    }
    if (verdict.evicted) {
      if (WebDropConnection* oldest = admitted_.value(*verdict.evicted)) oldest->closeNow();
    }
    auto* connection = new WebDropConnection(*this, socket, id);
    admitted_.insert(id, connection);
    connection->start();
  }
}

void WebDropServer::connectionLeft(quint64 id) {
  admission_.left(id, now());
  admitted_.remove(id);
}

quint64 WebDropServer::addQuestion(WebDropConnection* connection) {
  const quint64 id = next_question_++;
  questions_.insert(id, connection);
  return id;
}

void WebDropServer::removeQuestion(quint64 id) { questions_.remove(id); }

void WebDropServer::answerPairing(quint64 id, bool accepted) {
  const auto it = questions_.find(id);
  if (it == questions_.end()) return;
  (*it)->answerPairing(accepted);
}

std::optional<QString> WebDropServer::findLanAddress() {
  const auto interfaces = QNetworkInterface::allInterfaces();
  for (const QNetworkInterface& iface : interfaces) {
    for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
      const QHostAddress ip = entry.ip();
      if (ip.protocol() != QAbstractSocket::IPv4Protocol) continue;
      if (ip.isLoopback() || ip.isLinkLocal()) continue;
      const QString text = ip.toString();
      if (text.startsWith(QLatin1String("10.0.2."))) continue;
      return text;
    }
  }
  return std::nullopt;
}

QString WebDropServer::generateSessionToken() {
  quint8 bytes[16];
  QRandomGenerator* rng = QRandomGenerator::system();
  for (quint8& b : bytes) b = static_cast<quint8>(rng->bounded(256));
  return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes), 16).toHex());
}

}  // namespace kavri::app_net
