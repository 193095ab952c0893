// A heading with an optional line under it.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    property alias title: heading.text
    property alias line: sub.text
    property int titleSize: 18
    Layout.fillWidth: true
    spacing: 4
    Label {
        textFormat: Text.PlainText
        id: heading
        color: AppTheme.onSurface
        Layout.fillWidth: true
        font.pixelSize: parent.titleSize
        font.bold: true
        wrapMode: Text.WordWrap
    }
    Label {
        textFormat: Text.PlainText
        id: sub
        Layout.fillWidth: true
        visible: text.length > 0
        color: AppTheme.onSurfaceVariant
        font.pixelSize: 13
        wrapMode: Text.WordWrap
    }
}
