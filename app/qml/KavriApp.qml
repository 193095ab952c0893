// The app's root: the theme, then the one screen.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Controls.Material

Item {
    id: app
    objectName: "kavriApp"
    anchors.fill: parent

    readonly property string title: "Photos"
    // The host's command-line arguments (set by the entry).
    property var hostArguments: []

    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    Material.background: AppTheme.background
    Material.foreground: AppTheme.onSurface

    Rectangle {
        anchors.fill: parent
        color: AppTheme.background
        Behavior on color { ColorAnimation { duration: AppTheme.transitionMs } }
    }

    HomeScreen {
        anchors.fill: parent
    }
}
