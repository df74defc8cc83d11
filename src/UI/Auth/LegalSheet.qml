import QtQuick
import Dictra
import QtQuick.Controls.Basic

// The legal documents: a header with Close, then loading, the failure, or the documents.
Rectangle {
    id: root
    required property QtObject flow
    required property var t
    color: Colors.appBackground
    implicitWidth: 560
    implicitHeight: 620

    Column {
        anchors.fill: parent
        Item {
            width: parent.width
            height: header.implicitHeight + 40
            Row {
                id: header
                anchors.fill: parent
                anchors.margins: 20
                Text {
                    text: root.t("authLegalLink")
                    color: Colors.textPrimary
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    width: parent.width - close.width
                }
                Text {
                    id: close
                    objectName: "legalClose"
                    text: root.t("legalClose")
                    color: Colors.accentLight
                    font.pixelSize: 13
                    MouseArea { anchors.fill: parent; onClicked: root.flow.closeLegalSheet() }
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Colors.textTertiary; opacity: 0.25 }
        Item {
            id: body
            width: parent.width
            height: root.height - y

            Column {
                objectName: "legalLoadingView"
                visible: root.flow.legalLoading
                anchors.centerIn: parent
                spacing: 12
                ConnectingSpinner { objectName: "legalLoadingSpinner"; size: 16; color: Colors.textSecondary; anchors.horizontalCenter: parent.horizontalCenter }
                Text { text: root.t("legalLoading"); color: Colors.textSecondary; font.pixelSize: 13 }
            }
            Column {
                objectName: "legalErrorView"
                visible: !root.flow.legalLoading && root.flow.hasLegalError
                anchors.centerIn: parent
                width: parent.width - 48
                spacing: 12
                SymbolIcon { name: "exclamationmark.triangle"; size: 26; color: Colors.warning; anchors.horizontalCenter: parent.horizontalCenter }
                Text { text: root.t("legalLoadFailed"); color: Colors.textPrimary; font.pixelSize: 15; font.weight: Font.DemiBold; anchors.horizontalCenter: parent.horizontalCenter }
                Text { objectName: "legalErrorText"; text: root.flow.legalError; textFormat: Text.PlainText; color: Colors.textSecondary; font.pixelSize: 12; wrapMode: Text.Wrap; width: parent.width; horizontalAlignment: Text.AlignHCenter }
            }
            ScrollView {
                objectName: "legalDocumentsView"
                visible: !root.flow.legalLoading && !root.flow.hasLegalError && root.flow.hasLegalAgreements
                anchors.fill: parent
                ScrollBar.vertical.policy: ScrollBar.AlwaysOn
                Column {
                    width: body.width - 48
                    x: 24
                    topPadding: 24
                    bottomPadding: 24
                    spacing: 28
                    // Document texts are shown verbatim: plain text, no markup.
                    Repeater {
                        model: root.flow.legalDocuments
                        delegate: Column {
                            id: doc
                            required property var modelData
                            width: parent.width
                            spacing: 12
                            Text { text: doc.modelData.title; textFormat: Text.PlainText; color: Colors.textPrimary; font.pixelSize: 20; font.bold: true; width: parent.width; wrapMode: Text.Wrap }
                            Text { text: doc.modelData.updatedText; textFormat: Text.PlainText; color: Colors.textTertiary; font.pixelSize: 12 }
                            Repeater {
                                model: doc.modelData.sections
                                delegate: Column {
                                    id: section
                                    required property var modelData
                                    width: parent.width
                                    spacing: 8
                                    Text {
                                        visible: section.modelData.title !== ""
                                        topPadding: 8
                                        text: section.modelData.title
                                        textFormat: Text.PlainText
                                        color: Colors.textPrimary
                                        font.pixelSize: 14
                                        font.weight: Font.DemiBold
                                    }
                                    Repeater {
                                        model: section.modelData.blocks
                                        delegate: Column {
                                            id: block
                                            required property var modelData
                                            width: parent.width
                                            spacing: 5
                                            Text {
                                                visible: !block.modelData.isList && block.modelData.text !== ""
                                                text: block.modelData.text
                                                textFormat: Text.PlainText
                                                color: Colors.textSecondary
                                                font.pixelSize: 12
                                                lineHeightMode: Text.FixedHeight
                                                lineHeight: font.pixelSize + 4 + 3
                                                wrapMode: Text.Wrap
                                                width: parent.width
                                            }
                                            Repeater {
                                                model: block.modelData.isList ? block.modelData.items : []
                                                delegate: Row {
                                                    id: item
                                                    required property string modelData
                                                    spacing: 6
                                                    width: parent.width
                                                    Text { text: "•"; color: Colors.textSecondary; font.pixelSize: 12 }
                                                    Text {
                                                        text: item.modelData
                                                        textFormat: Text.PlainText
                                                        color: Colors.textSecondary
                                                        font.pixelSize: 12
                                                        wrapMode: Text.Wrap
                                                        width: parent.width - 20
                                                    }
                                                }
                                            }
                                        }
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
