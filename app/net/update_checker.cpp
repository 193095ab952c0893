#include "app/net/update_checker.h"

#include <QDesktopServices>
#include <QSettings>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

namespace kavri::app_net {

namespace {

using json = nlohmann::json;

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A value "used as text"; none when absent or null.
std::optional<QString> text_of(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return qs(it->get<std::string>());
  return qs(it->dump());
}

struct Offer {
  bool newer = false;
  QString version, notes, address;
};

// The offer in a version.json body; none when it is not a JSON object or
// its "version_code" is not an integer.
std::optional<Offer> read_offer(const QByteArray& body, const QString& site) {
  const json value = json::parse(body.constBegin(), body.constEnd(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  bool newer = false;
  const auto code = value.find("version_code");
  if (code != value.end() && !code->is_null()) {
    if (code->is_number_unsigned()) newer = code->get<std::uint64_t>() > UpdateChecker::kBuildNumber;
    else if (code->is_number_integer()) newer = code->get<std::int64_t>() > UpdateChecker::kBuildNumber;
    else return std::nullopt;
  }
  Offer offer;
  offer.newer = newer;
  offer.version = text_of(value, "version").value_or(QStringLiteral("1.0.0"));
  offer.notes = text_of(value, "release_notes").value_or(QString());
  offer.address = text_of(value, "windows_url").value_or(site + QStringLiteral("/downloads/Kavri-Windows.zip"));
  return offer;
}

// The answer's head (status line and header lines, with any interim 1xx
// heads before it) is read up to this many bytes; a longer head is a failed
// check.
constexpr qsizetype kHeadLimit = 64 * 1024;
// Chunked framing around a body of at most kBodyLimit: the raw bytes after
// the head are read up to this many.
constexpr qsizetype kFramedBodyLimit = 2 * UpdateChecker::kBodyLimit;

struct Answer {
  int status = 0;
  QByteArray body;  // read for status 200 only
};

// The offset just past the blank line that ends a head, or -1 while it has
// not arrived. Lines end with "\n", optionally after "\r".
qsizetype head_end(const QByteArray& bytes) {
  qsizetype line_start = 0;
  for (qsizetype i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != '\n') continue;
    const qsizetype length = i - line_start;
    if (length == 0 || (length == 1 && bytes[line_start] == '\r')) return i + 1;
    line_start = i + 1;
  }
  return -1;
}

struct Head {
  int status = 0;
  std::optional<qint64> content_length;
  bool chunked = false;
};

// The status and the framing of a head; none when it is not an HTTP/1.x
// answer or its framing cannot be trusted.
std::optional<Head> read_head(const QByteArray& head) {
  QList<QByteArray> lines = head.split('\n');
  for (QByteArray& line : lines)
    if (line.endsWith('\r')) line.chop(1);
  const QByteArray& first = lines.value(0);
  if (!first.startsWith("HTTP/1.") || first.size() < 12 || first[8] != ' ') return std::nullopt;
  Head out;
  for (int i = 9; i < 12; ++i) {
    if (first[i] < '0' || first[i] > '9') return std::nullopt;
    out.status = out.status * 10 + (first[i] - '0');
  }
  if (first.size() > 12 && first[12] != ' ') return std::nullopt;
  for (qsizetype i = 1; i < lines.size(); ++i) {
    const qsizetype colon = lines[i].indexOf(':');
    if (colon <= 0) continue;
    const QByteArray name = lines[i].left(colon).trimmed().toLower();
    const QByteArray value = lines[i].mid(colon + 1).trimmed();
    if (name == "content-length") {
      bool ok = false;
      const qint64 length = value.toLongLong(&ok);
      if (!ok || length < 0 || (out.content_length && *out.content_length != length)) return std::nullopt;
      out.content_length = length;
    } else if (name == "transfer-encoding") {
      // Only "chunked" (last) frames a body this reader understands.
      const QByteArray coding = value.split(',').last().trimmed().toLower();
      if (coding != "chunked") return std::nullopt;
      out.chunked = true;
    }
  }
  return out;
}

enum class Dechunked { Incomplete, Complete, Malformed };

// Decodes a chunked body from its raw bytes into `out`, up to the body
// limit (more is malformed here); trailers after the last chunk are not
// waited for.
Dechunked dechunk(const QByteArray& raw, QByteArray& out) {
  out.clear();
  qsizetype pos = 0;
  for (;;) {
    const qsizetype nl = raw.indexOf('\n', pos);
    if (nl < 0) return raw.size() - pos > 1024 ? Dechunked::Malformed : Dechunked::Incomplete;
    QByteArray line = raw.mid(pos, nl - pos);
    if (const qsizetype semi = line.indexOf(';'); semi >= 0) line.truncate(semi);
    line = line.trimmed();
    bool ok = false;
    const qint64 size = line.toLongLong(&ok, 16);
    if (!ok || size < 0 || line.size() > 8) return Dechunked::Malformed;
    pos = nl + 1;
    if (size == 0) return Dechunked::Complete;
    if (out.size() + size > UpdateChecker::kBodyLimit) return Dechunked::Malformed;
    if (raw.size() - pos < size) return Dechunked::Incomplete;
    out += raw.mid(pos, size);
    pos += size;
    if (pos < raw.size() && raw[pos] == '\r') ++pos;
    if (pos >= raw.size()) return Dechunked::Incomplete;
    if (raw[pos] != '\n') return Dechunked::Malformed;
    ++pos;
  }
}

// One GET of the version file over TLS, HTTP/1.1, read within fixed
// bounds: the head up to kHeadLimit, the body up to kBodyLimit (and only
// for status 200). Qt's own HTTP client reads a head without any bound,
// which lets a site fill the memory, hence this small reader. `done` runs
// once, with no answer when the site could not be reached, broke the
// connection, timed out or overran a bound.
class VersionFetch : public QObject {
 public:
  using Done = std::function<void(std::optional<Answer>)>;

  VersionFetch(const QUrl& url, const UpdateOptions& options, QObject* parent, Done done)
      : QObject(parent), done_(std::move(done)) {
    socket_ = new QSslSocket(this);
    if (options.tls) socket_->setSslConfiguration(*options.tls);
    // Qt's buffer holds no more than one read's worth; the rest waits in
    // the kernel until this reader asks for it.
    socket_->setReadBufferSize(16 * 1024);

    QUrl authority = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemovePath | QUrl::RemoveQuery |
                                  QUrl::RemoveFragment);
    QByteArray target = url.path(QUrl::FullyEncoded).toUtf8();
    if (url.hasQuery()) target += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    request_ = "GET " + target + " HTTP/1.1\r\nHost: " + authority.authority(QUrl::FullyEncoded).toUtf8() +
               "\r\nAccept: application/json\r\nUser-Agent: Kavri/" + UpdateChecker::kVersion +
               "\r\nConnection: close\r\n\r\n";

    auto* connect_timer = new QTimer(this);
    connect_timer->setSingleShot(true);
    connect(connect_timer, &QTimer::timeout, this, [this] { finish(std::nullopt); });
    // Connecting (with the TLS handshake) has its own time; the answer may
    // take longer, up to the whole check's time.
    connect(socket_, &QSslSocket::encrypted, this, [this, connect_timer] {
      connect_timer->stop();
      socket_->write(request_);
    });
    connect(socket_, &QSslSocket::readyRead, this, &VersionFetch::onReadyRead);
    connect(socket_, &QSslSocket::disconnected, this, &VersionFetch::onClosed);
    connect(socket_, &QSslSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
      if (error == QAbstractSocket::RemoteHostClosedError) onClosed();
      else finish(std::nullopt);
    });
    QTimer::singleShot(options.check_timeout, this, [this] { finish(std::nullopt); });
    connect_timer->start(options.connect_timeout);
    socket_->connectToHostEncrypted(url.host(), static_cast<quint16>(url.port(443)));
  }

  ~VersionFetch() override {
    done_ = nullptr;
    socket_->disconnect(this);
    socket_->abort();
  }

 private:
  void onReadyRead() {
    while (done_ && socket_->bytesAvailable() > 0) {
      const QByteArray bytes = socket_->read(16 * 1024);
      if (bytes.isEmpty()) break;
      if (!head_) readHead(bytes);
      else readBody(bytes);
    }
  }

  void readHead(const QByteArray& bytes) {
    pending_ += bytes;
    for (;;) {
      const qsizetype end = head_end(pending_);
      if (end < 0) {
        if (head_bytes_ + pending_.size() > kHeadLimit) finish(std::nullopt);
        return;
      }
      head_bytes_ += end;
      if (head_bytes_ > kHeadLimit) return finish(std::nullopt);
      const auto head = read_head(pending_.left(end));
      if (!head) return finish(std::nullopt);
      const QByteArray rest = pending_.mid(end);
      pending_.clear();
      // An interim answer: the real one follows, within the same bound.
      if (head->status >= 100 && head->status < 200) {
        pending_ = rest;
        continue;
      }
      head_ = head;
      // Only a 200 answer's body matters; any other status is known now.
      if (head->status != 200) return finish(Answer{head->status, {}});
      if (head->content_length && *head->content_length > UpdateChecker::kBodyLimit) return finish(std::nullopt);
      return readBody(rest);
    }
  }

  void readBody(const QByteArray& bytes) {
    raw_body_ += bytes;
    if (head_->chunked) {
      if (raw_body_.size() > kFramedBodyLimit) return finish(std::nullopt);
      QByteArray body;
      switch (dechunk(raw_body_, body)) {
        case Dechunked::Complete: return finish(Answer{200, body});
        case Dechunked::Malformed: return finish(std::nullopt);
        case Dechunked::Incomplete: return;
      }
    }
    if (head_->content_length) {
      if (raw_body_.size() >= *head_->content_length)
        finish(Answer{200, raw_body_.left(*head_->content_length)});
      return;
    }
    // Neither a length nor chunks: the body ends where the site closes.
    if (raw_body_.size() > UpdateChecker::kBodyLimit) finish(std::nullopt);
  }

  void onClosed() {
    if (!done_) return;
    // What was read before the close: a whole answer only when its body
    // ends with the connection.
    onReadyRead();
    if (done_ && head_ && !head_->chunked && !head_->content_length) finish(Answer{200, raw_body_});
    else finish(std::nullopt);
  }

  void finish(std::optional<Answer> answer) {
    if (!done_) return;
    Done done = std::move(done_);
    done_ = nullptr;
    socket_->disconnect(this);
    socket_->abort();
    deleteLater();
    done(std::move(answer));
  }

  Done done_;
  QSslSocket* socket_ = nullptr;
  QByteArray request_;
  QByteArray pending_;    // head bytes not yet parsed
  qsizetype head_bytes_ = 0;  // of the heads parsed so far
  std::optional<Head> head_;
  QByteArray raw_body_;
};

}  // namespace

UpdateChecker::UpdateChecker(UpdateHost& host, UpdateOptions options, QObject* parent)
    : QObject(parent), host_(host), options_(std::move(options)) {}

UpdateChecker::~UpdateChecker() = default;

QString UpdateChecker::updateSite() {
  QString site = QSettings().value(QLatin1String(kSettingKey), QLatin1String(kDefaultSite)).toString().trimmed();
  while (site.endsWith(QLatin1Char('/'))) site.chop(1);
  return site;
}

QString UpdateChecker::bannerTitle() const {
  return QStringLiteral("Update available: v") + offered_version_;
}

QString UpdateChecker::bannerNotes() const {
  return offered_notes_.isNull() ? QStringLiteral("Tap to download the latest Kavri version.") : offered_notes_;
}

void UpdateChecker::checkForAppUpdates(bool manual) {
  if (checking_) return;
  checking_ = true;
  emit checkingChanged(true);

  const QString site = updateSite();
  const QUrl url(site + QStringLiteral("/version.json"));
  if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
    // The check runs over HTTPS only.
    if (manual) host_.showSnack(QStringLiteral("Could not reach update server."), SnackKind::Plain);
    finishCheck();
    return;
  }
  new VersionFetch(url, options_, this, [this, manual, site](std::optional<Answer> answer) {
    std::optional<Offer> offer;
    bool failed = false;
    if (!answer) {
      failed = true;  // unreachable, timed out, TLS, broken or overlong answer
    } else if (answer->status == 200) {
      offer = read_offer(answer->body, site);
      failed = !offer;
    } else if (answer->status >= 300 && answer->status < 400 && answer->status != 304) {
      failed = true;  // a redirect is not followed: the site is not where it should be
    }
    if (offer) {
      update_available_ = offer->newer;
      offered_version_ = offer->version;
      offered_notes_ = offer->notes;
      download_address_ = offer->address;
      emit offerChanged();
      if (manual && !update_available_)
        host_.showSnack(QStringLiteral("✓ Kavri is up to date (v1.0.1)"), SnackKind::Success);
    } else if (failed && manual) {
      host_.showSnack(QStringLiteral("Could not reach update server."), SnackKind::Plain);
    }
    finishCheck();
  });
}

void UpdateChecker::finishCheck() {
  checking_ = false;
  emit checkingChanged(false);
}

void UpdateChecker::closeBanner() {
  if (!update_available_) return;
  update_available_ = false;
  emit offerChanged();
}

void UpdateChecker::openDownload() {
  if (!download_address_.isNull()) openDownloadUrl(download_address_);
}

void UpdateChecker::openDownloadUrl(const QString& address) {
  const QUrl url(address, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  // The address comes from the network: only web addresses go to the
  // browser, never a local file or another handler.
  if (!url.isValid() || (scheme != QLatin1String("https") && scheme != QLatin1String("http"))) return;
  QDesktopServices::openUrl(url);
}

}  // namespace kavri::app_net
