/*
 * Keeps the dark flag that picks the colours; it is seeded from the portal, follows its signal,
 * and emits darkChanged only on a real change.
 */
#include "app/app_theme.h"

#include "app/color_scheme_portal.h"

namespace kavri::app {

AppTheme::AppTheme(QObject* parent) : QObject(parent), portal_(new ColorSchemePortal(this)) {
  dark_ = portal_->prefersDark();
  connect(portal_, &ColorSchemePortal::prefersDarkChanged, this, &AppTheme::setDark);
}

void AppTheme::setDark(bool dark) {
  if (dark_ == dark) return;
  dark_ = dark;
  emit darkChanged();
}

}  // namespace kavri::app
