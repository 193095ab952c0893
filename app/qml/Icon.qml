// A Material icon from the icon font, by name.
import QtQuick
import Kavri.App

Text {
    property string name
    property real size: 24
    text: name
    font.family: "Material Icons"
    font.pixelSize: size
    textFormat: Text.PlainText
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
    width: size
    height: size
    color: AppTheme.onSurface
}
