// The "Folders" tab: turn on backup, or share any folder.
import QtQuick
import Kavri.App
import QtQuick.Controls
import QtQuick.Dialogs
import QtQuick.Layouts

Flickable {
    id: screen
    objectName: "foldersScreen"
    required property var home

    contentHeight: column.implicitHeight + 32
    clip: true
    boundsBehavior: Flickable.StopAtBounds
    ScrollBar.vertical: ScrollBar {}

    FolderDialog {
        id: folderPicker
        objectName: "customFolderPicker"
        title: "Browse Folders on Phone..."
        onAccepted: screen.home.browseCustomFolder(selectedFolder)
    }

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: screen.width - 32
        spacing: 16

        SectionHeading {
            title: "Backup folders"
            titleSize: 22
            line: "Choose device folders to back up directly to your computer."
        }

        Card {
            RowLayout {
                spacing: 16
                Rectangle {
                    width: 48
                    height: 48
                    radius: 24
                    color: AppTheme.primaryContainer
                    Icon { anchors.centerIn: parent; name: "cloud_upload"; color: AppTheme.primary }
                }
                SectionHeading {
                    title: "Back up photos & videos"
                    titleSize: 16
                    line: "Original quality to your computer"
                }
            }
            Label {
                textFormat: Text.PlainText
                color: AppTheme.onSurface
                Layout.fillWidth: true
                text: "Photos back up directly to your computer over Wi-Fi. Free up space on your phone without losing your originals."
                font.pixelSize: 13
                wrapMode: Text.WordWrap
            }
            SegmentedChoice {
                objectName: "backupSourceChoice"
                segments: [{ label: "Camera only", icon: "" }, { label: "Device folders", icon: "" }]
                value: screen.home.backupSource
                onChosen: (value) => screen.home.setBackupSource(value)
            }
            Label {
                textFormat: Text.PlainText
                objectName: "backupSourceCaption"
                text: screen.home.backupSourceCaption
                font.pixelSize: 12
                color: AppTheme.onSurfaceVariant
            }
            KButton {
                objectName: "turnOnBackupButton"
                Layout.fillWidth: true
                text: "Turn on backup"
                busy: screen.home.sharingFolder
                enabled: !screen.home.sharingFolder
                onClicked: screen.home.turnOnBackup()
            }
        }

        Card {
            Label {
                textFormat: Text.PlainText
                color: AppTheme.onSurface
                text: "Or Pick Any Custom Folder"
                font.pixelSize: 16
                font.bold: true
            }
            KButton {
                Layout.fillWidth: true
                kind: "outlined"
                text: "Browse Folders on Phone..."
                iconName: "folder_open"
                busy: screen.home.sharingFolder
                enabled: !screen.home.sharingFolder
                onClicked: folderPicker.open()
            }
        }
    }
}
