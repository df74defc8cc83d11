import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Dictra

// How to install the companion browser extension, with its current status. Every text is a
// fixed English/Chinese pair chosen by the UI language.
Rectangle {
    id: root

    signal closeRequested()

    function pick(english, chinese) {
        return ChromePlugin.chinese ? chinese : english
    }

    implicitHeight: content.implicitHeight + 32
    radius: 12
    color: Colors.surfaceLight
    border.width: 1
    border.color: Colors.borderDefault

    // Each showing prepares the folder copy and refreshes the status.
    Component.onCompleted: if (root.visible) ChromePlugin.prepareAndRefresh()
    onVisibleChanged: if (root.visible) ChromePlugin.prepareAndRefresh()

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            spacing: 10

            SymbolIcon {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 2
                name: "puzzlepiece.extension.fill"
                color: Colors.accentLight
                size: 18
            }
            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 3
                Text {
                    objectName: "guideTitle"
                    Layout.fillWidth: true
                    text: root.pick("Chrome Extension (Optional)", "Chrome 插件（可选）")
                    color: Colors.textPrimary
                    font.pixelSize: 15
                    font.bold: true
                    wrapMode: Text.Wrap
                }
                Text {
                    Layout.fillWidth: true
                    text: root.pick("Reads current page context to improve replies; install with either method, Chrome Web Store recommended.",
                                    "用于读取当前网页上下文，让自动回复更准确；任选一种方式安装即可，推荐优先使用 Chrome 商店。")
                    color: Colors.textSecondary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }
            RowLayout {
                Layout.alignment: Qt.AlignTop
                spacing: 8
                ChromePluginStatusBadge {
                    objectName: "guideBadge"
                    status: ChromePlugin.status
                }
                AbstractButton {
                    objectName: "closeButton"
                    implicitWidth: 24
                    implicitHeight: 24
                    contentItem: Item {
                        SymbolIcon {
                            anchors.centerIn: parent
                            name: "xmark"
                            color: Colors.textSecondary
                            size: 12
                        }
                    }
                    background: Item {}
                    onClicked: root.closeRequested()
                }
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 10

            ChromeInstallOptionCard {
                objectName: "webStoreOption"
                visible: ChromePlugin.hasWebStore
                Layout.fillWidth: true
                icon: "bag.fill"
                title: root.pick("Chrome Web Store", "Chrome 商店安装")
                badge: root.pick("Recommended", "推荐")
                highlighted: true
                description: root.pick("Install from the official Chrome Web Store for easier updates and long-term use.",
                                       "从 Chrome 官方商店安装，更新更方便，也更适合长期使用。")
                primaryTitle: root.pick("Open Web Store", "去 Chrome 商店")
                primaryIcon: "arrow.up.right.square"
                hasPrimaryAction: true
                secondaryTitle: root.pick("Check", "重新检测")
                secondaryIcon: "arrow.clockwise"
                onPrimaryTriggered: ChromePlugin.openWebStore()
                onSecondaryTriggered: ChromePlugin.prepareAndRefresh()
            }

            ChromeInstallOptionCard {
                id: localOption
                objectName: "localDeveloperOption"
                Layout.fillWidth: true
                icon: "hammer.fill"
                title: root.pick("Load Locally", "本地开发者模式加载")
                badge: root.pick("Fallback", "备用")
                description: root.pick("If the Web Store is unavailable, open Extensions and drag in the local extension folder.",
                                       "如果无法访问 Chrome 商店，可以打开扩展页并拖入本地插件文件夹。")
                secondaryTitle: root.pick("Check", "重新检测")
                secondaryIcon: "arrow.clockwise"
                compactSteps: true
                onSecondaryTriggered: ChromePlugin.prepareAndRefresh()

                ChromeInstallStepRow {
                    width: localOption.width - 24
                    number: 1
                    prefix: root.pick("Open", "打开")
                    urlText: "chrome://extensions/"
                    linkTitle: root.pick("Open Extensions", "打开扩展页")
                    linkSymbol: "safari"
                    suffix: root.pick(", then enable Developer Mode in the top-right corner.", "，并开启右上角「开发者模式」。")
                    linkOffered: ChromePlugin.extensionsPageOffered
                    unavailableText: root.pick("Chrome was not found here: open the address above in Chrome yourself.",
                                               "此电脑上未找到 Chrome：请自行在 Chrome 中打开上面的地址。")
                    failureText: ChromePlugin.extensionsPageFailed
                                 ? root.pick("The Extensions page could not be opened: open the address above in Chrome yourself.",
                                             "无法打开扩展页：请自行在 Chrome 中打开上面的地址。")
                                 : ""
                    onActivated: ChromePlugin.openExtensionsPage()
                }
                ChromeInstallStepRow {
                    width: localOption.width - 24
                    number: 2
                    prefix: root.pick("Click", "点击")
                    linkTitle: root.pick("Show Folder", "显示插件文件夹")
                    linkSymbol: "folder"
                    suffix: root.pick(", then drag the folder into the Extensions page.", "，并把该文件夹拖入扩展程序页面。")
                    linkOffered: ChromePlugin.folderOffered
                    // No folder: there is nothing to show or drag, so the step says where the
                    // extension's files are looked for.
                    unavailableText: ChromePlugin.folderFound
                                     ? root.pick("Nothing here can show the folder: open " + ChromePlugin.extensionDirectory
                                                 + " by hand, then drag the folder into the Extensions page.",
                                                 "此电脑没有可显示文件夹的程序：请手动打开 " + ChromePlugin.extensionDirectory
                                                 + "，并把该文件夹拖入扩展程序页面。")
                                     : root.pick("No extension folder was found: the extension's files are looked for in "
                                                 + ChromePlugin.extensionSources.join(", ") + ".",
                                                 "未找到插件文件夹：程序会在 " + ChromePlugin.extensionSources.join("、")
                                                 + " 中查找插件文件。")
                    failureText: ChromePlugin.folderFailed
                                 ? root.pick("The folder could not be shown: " + ChromePlugin.extensionDirectory,
                                             "无法显示文件夹：" + ChromePlugin.extensionDirectory)
                                 : ""
                    onActivated: ChromePlugin.showFolder()
                }
            }
        }
    }
}
