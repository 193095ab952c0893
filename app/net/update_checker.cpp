#include "app/net/update_checker.h"

#include <QDesktopServices>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTimer>
#include <QUrl>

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

}  // namespace

UpdateChecker::UpdateChecker(UpdateHost& host, UpdateOptions options, QObject* parent)
    : QObject(parent), host_(host), options_(std::move(options)) {
  http_ = new QNetworkAccessManager(this);
}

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
  QNetworkRequest request(url);
  if (options_.tls) request.setSslConfiguration(*options_.tls);
  QNetworkReply* reply = http_->get(request);
  // The body waits in a buffer one byte longer than a body may be; a full
  // buffer ends the check as a failed read.
  reply->setReadBufferSize(kBodyLimit + 1);
  connect(reply, &QNetworkReply::readyRead, reply, [reply] {
    if (reply->bytesAvailable() > kBodyLimit) reply->abort();
  });
  // A site that takes the request and never answers, or answers without
  // end, must not hold up this check and with it every later one.
  QTimer::singleShot(options_.check_timeout, reply, &QNetworkReply::abort);

  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, reply, &QNetworkReply::abort);
  // Connecting (with the TLS handshake) has 4 s; the answer may take longer.
  connect(reply, &QNetworkReply::requestSent, timer, &QTimer::stop);
  timer->start(options_.connect_timeout);

  connect(reply, &QNetworkReply::finished, this, [this, reply, manual, site] {
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    std::optional<Offer> offer;
    bool failed = false;
    if (!status.isValid()) {
      failed = true;  // no answer at all: unreachable, timed out, TLS
    } else if (status.toInt() == 200) {
      if (reply->error() == QNetworkReply::NoError) offer = read_offer(reply->readAll(), site);
      failed = !offer;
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
