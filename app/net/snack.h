#pragma once
// How the app's services ask for a snack bar: the text and its colour; the
// app shows every one of them for 4 seconds.

namespace kavri::app_net {

enum class SnackKind {
  Plain,    // the theme's own colour
  Success,  // green
  Info,     // blue
};

}  // namespace kavri::app_net
