// The banner offering a newer build.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Layouts

Rectangle {
    id: banner
    objectName: "updateBanner"
    required property var home

    Layout.fillWidth: true
    implicitHeight: row.implicitHeight + 24
    radius: 12
    color: AppTheme.successContainer
    border.color: AppTheme.success
    border.width: 1

    RowLayout {
        id: row
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        spacing: 12
        Icon {
            name: "system_update"
            color: AppTheme.success
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                textFormat: Text.PlainText
                color: AppTheme.onSurface
                text: banner.home.updateTitle
                font.bold: true
                Layout.fillWidth: true
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Label {
                textFormat: Text.PlainText
                text: banner.home.updateNotesText
                color: AppTheme.onSurfaceVariant
                font.pixelSize: 12
                Layout.fillWidth: true
                elide: Text.ElideRight
                maximumLineCount: 1
            }
        }
        KButton {
            text: "Update"
            tone: AppTheme.success
            onClicked: banner.home.openDownloadUrl()
        }
        ToolButton {
            contentItem: Icon { name: "close"; size: 20 }
            onClicked: banner.home.dismissUpdateBanner()
        }
    }
}
