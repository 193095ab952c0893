#pragma once
// The update check: asks the update site for /version.json over HTTPS, at
// start-up and when the user asks, and offers the download when the site
// has a higher build number than this one. "Update" opens the download
// address in the user's browser. Runs on the thread that creates it. The
// answer is read within fixed bounds (head and body 64 KiB each), and a
// redirect is not followed: it ends the check as a failure.

#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <chrono>
#include <optional>

#include "app/net/snack.h"

namespace kavri::app_net {

class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  // A snack bar of 4 seconds.
  virtual void showSnack(const QString& text, SnackKind kind) = 0;
};

struct UpdateOptions {
  std::chrono::milliseconds connect_timeout{4000};
  // The whole check, answer included, ends after this long.
  std::chrono::milliseconds check_timeout{10000};
  // The TLS settings of the check; the system's when none.
  std::optional<QSslConfiguration> tls;
};

class UpdateChecker : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool checking READ checking NOTIFY checkingChanged)
  Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY offerChanged)
  Q_PROPERTY(QString offeredVersion READ offeredVersion NOTIFY offerChanged)
  Q_PROPERTY(QString offeredNotes READ offeredNotes NOTIFY offerChanged)
  Q_PROPERTY(QString downloadAddress READ downloadAddress NOTIFY offerChanged)
  Q_PROPERTY(QString bannerTitle READ bannerTitle NOTIFY offerChanged)
  Q_PROPERTY(QString bannerNotes READ bannerNotes NOTIFY offerChanged)

 public:
  static constexpr int kBuildNumber = 2;
  static constexpr char kVersion[] = "1.0.1";
  static constexpr char kSettingKey[] = "update_site";
  static constexpr char kDefaultSite[] = "https://updates.kavri.invalid";
  // A version.json is a few hundred bytes; a longer body is not read. The
  // answer's head is read up to the same size.
  static constexpr qint64 kBodyLimit = 64 * 1024;

  explicit UpdateChecker(UpdateHost& host, UpdateOptions options = {}, QObject* parent = nullptr);
  ~UpdateChecker() override;

  bool checking() const { return checking_; }
  bool updateAvailable() const { return update_available_; }
  // Null until a check got an answer.
  QString offeredVersion() const { return offered_version_; }
  QString offeredNotes() const { return offered_notes_; }
  QString downloadAddress() const { return download_address_; }
  // "Update available: v" and the offered version.
  QString bannerTitle() const;
  // The release notes, or "Tap to download the latest Kavri version.".
  QString bannerNotes() const;

  // One check; dropped while one runs. `manual` reports "up to date" and
  // an unreachable site in snack bars.
  Q_INVOKABLE void checkForAppUpdates(bool manual = false);
  // The banner's close button: hides it until a later check finds an
  // update again.
  Q_INVOKABLE void closeBanner();
  // The banner's "Update" button.
  Q_INVOKABLE void openDownload();

  // The update site's origin: the setting "update_site", without a
  // trailing "/".
  static QString updateSite();
  // Hands an http or https address to the desktop's browser; anything else
  // is ignored, as are failures.
  static void openDownloadUrl(const QString& address);

 signals:
  void checkingChanged(bool checking);
  void offerChanged();

 private:
  void finishCheck();

  UpdateHost& host_;
  UpdateOptions options_;
  bool checking_ = false;
  bool update_available_ = false;
  QString offered_version_;
  QString offered_notes_;
  QString download_address_;
};

}  // namespace kavri::app_net
