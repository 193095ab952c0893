#pragma once
// The app as the host of its network services: what the browser drop
// server, nearby discovery and the update check ask of the app, answered
// from HomeScreenState's fields, and what they report, turned into its
// state changes and snack bars.

#include <QString>

#include <deque>
#include <functional>
#include <optional>

#include "app/net/nearby_service.h"
#include "app/net/update_checker.h"
#include "app/net/web_drop_host.h"

namespace kavri::app {

class HomeScreenState;

class NetworkHost : public app_net::WebDropHost, public app_net::NearbyHost, public app_net::UpdateHost {
 public:
  explicit NetworkHost(HomeScreenState& state) : s_(state) {}

  // WebDropHost
  QString sessionToken() const override;
  std::optional<QString> activeDropPin() const override;
  QStringList sendFiles() const override;
  QString receiveDestination() const override;
  std::optional<QString> localNodeId() const override;
  std::optional<QString> lanAddress() const override;
  bool hasFolders() const override;
  void firstFolderTicket(std::function<void(std::optional<QString>)> done) override;
  void uploadStored(const QString& name, qint64 bytes) override;
  void downloadDelivered(const QString& name) override;
  void askPairing(const app_net::PairingQuestion& question) override;
  void pairingWithdrawn(quint64 id) override;
  void pairingAccepted(const app_net::PairingQuestion& question) override;

  // NearbyHost
  QString firstFolderName() const override;

  // NearbyHost, UpdateHost
  void showSnack(const QString& text, app_net::SnackKind kind) override;

  // The pairing questions waiting for the user, oldest first; the dialog
  // shows the first.
  const std::deque<app_net::PairingQuestion>& questions() const { return questions_; }

 private:
  HomeScreenState& s_;
  std::deque<app_net::PairingQuestion> questions_;
};

}  // namespace kavri::app
