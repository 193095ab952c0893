#pragma once
// The C++ types the QML module Kavri.App sees, registered here so that the
// state classes carry no QML registration of their own.

#include <QtQml/qqmlregistration.h>

#include "app/app_theme.h"
#include "app/home_screen_state.h"
#include "app/models/folder_list_model.h"
#include "app/net/nearby_peer_model.h"
#include "app/models/send_files_model.h"
#include "app/qr_code_item.h"
#include "app/text_controller.h"

namespace kavri::app::qml {

// The screen's state; HomeScreen makes one.
struct HomeScreenStateType {
  Q_GADGET
  QML_FOREIGN(kavri::app::HomeScreenState)
  QML_NAMED_ELEMENT(HomeScreenState)
};

// One theme per QML engine, following the desktop's colour scheme.
struct AppThemeType {
  Q_GADGET
  QML_FOREIGN(kavri::app::AppTheme)
  QML_NAMED_ELEMENT(AppTheme)
  QML_SINGLETON

 public:
  static kavri::app::AppTheme* create(QQmlEngine*, QJSEngine*) { return new kavri::app::AppTheme(); }
};

struct QrCodeType {
  Q_GADGET
  QML_FOREIGN(kavri::app::QrCodeItem)
  QML_NAMED_ELEMENT(QrCode)
};

struct FolderListModelType {
  Q_GADGET
  QML_FOREIGN(kavri::app::FolderListModel)
  QML_NAMED_ELEMENT(FolderListModel)
  QML_UNCREATABLE("owned by HomeScreenState")
};

struct SendFilesModelType {
  Q_GADGET
  QML_FOREIGN(kavri::app::SendFilesModel)
  QML_NAMED_ELEMENT(SendFilesModel)
  QML_UNCREATABLE("owned by HomeScreenState")
};

struct NearbyPeerModelType {
  Q_GADGET
  QML_FOREIGN(kavri::app_net::NearbyPeerModel)
  QML_NAMED_ELEMENT(NearbyPeerModel)
  QML_UNCREATABLE("owned by HomeScreenState")
};

struct TextControllerType {
  Q_GADGET
  QML_FOREIGN(kavri::app::TextController)
  QML_NAMED_ELEMENT(TextController)
  QML_UNCREATABLE("owned by HomeScreenState")
};

}  // namespace kavri::app::qml
