#include "app/net/update_checker.h"

#include <QDesktopServices>
#include <QSettings>
#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/net/http/http_response.h"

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

// The answer's heads (status line and header lines, with any interim 1xx
// heads before it) are read up to this many bytes; a longer head is a
// failed check.
constexpr std::size_t kHeadLimit = 64 * 1024;

struct Answer {
  int status = 0;
  QByteArray body;  // read for status 200 only
};

// One GET of the version file over TLS, HTTP/1.1, read within fixed
// bounds: the head up to kHeadLimit, the body up to kBodyLimit (and only
// for status 200). Qt's own HTTP client reads a head without any bound,
// which lets a site fill the memory, hence this small client around the
// pure answer reader. `done` runs once, with no answer when the site could
// not be reached, broke the connection, timed out or overran a bound.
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
      settle(reader_.feed(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()))));
    }
  }

  void onClosed() {
    if (!done_) return;
    // What was read before the close: a whole answer only when its body
    // ends with the connection.
    onReadyRead();
    if (done_) settle(reader_.closed());
  }

  void settle(HttpResponseReader::Status status) {
    if (status == HttpResponseReader::Status::Complete)
      finish(Answer{reader_.status(), QByteArray::fromStdString(reader_.body())});
    else if (status == HttpResponseReader::Status::Failed)
      finish(std::nullopt);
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
  HttpResponseReader reader_{kHeadLimit, static_cast<std::size_t>(UpdateChecker::kBodyLimit)};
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
