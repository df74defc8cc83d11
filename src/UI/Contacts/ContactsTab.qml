import QtQuick
import QtQuick.Controls
import Dictra

// The "AutoChat" tab: contacts on the left, the selected conversation on the right, and the
// reply status above both. The rules live in ContactsTabState / its model; this only draws.
Item {
    id: root

    required property ContactsTabState tab
    readonly property var model: root.tab.model

    Column {
        id: status
        objectName: "statusBar"
        width: parent.width
        visible: root.tab.statusReplying || root.tab.statusError.length > 0
        height: visible ? implicitHeight : 0

        Rectangle {
            width: parent.width
            height: statusRow.implicitHeight + 16
            color: root.tab.statusError.length > 0 ? Qt.rgba(1, 0.58, 0, 0.08) : Colors.surfaceLight

            Row {
                id: statusRow
                x: 14
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8

                SymbolIcon {
                    visible: root.tab.statusError.length > 0
                    name: "exclamationmark.triangle.fill"
                    color: "orange"
                    size: 11
                }
                ConnectingSpinner {
                    objectName: "replyStatusSpinner"
                    anchors.verticalCenter: parent.verticalCenter
                    visible: root.tab.statusError.length === 0
                    size: 12
                    color: Colors.textSecondary
                }
                Text {
                    objectName: "statusText"
                    text: root.tab.statusError.length > 0 ? root.tab.statusError : Strings.t.generatingReply
                    textFormat: Text.PlainText
                    color: root.tab.statusError.length > 0 ? "orange" : Colors.accent
                    font.pixelSize: 12
                }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Colors.borderDefault }
    }

    Row {
        anchors.top: status.bottom
        anchors.bottom: parent.bottom
        width: parent.width

        // --- contact list ---
        Column {
            id: list
            // Never under its ideal width: the search field's placeholder needs it.
            width: Math.max(200, Math.min(240, root.width * 0.35))
            height: parent.height

            Row {
                id: topRow
                x: 10
                topPadding: 8
                bottomPadding: 8
                spacing: 6

                Rectangle {
                    width: list.width - 20 - 34
                    height: 28
                    radius: 7
                    color: Qt.rgba(0, 0, 0, 0.18)
                    border.color: Qt.rgba(1, 1, 1, 0.04)

                    SymbolIcon {
                        id: glass
                        x: 9
                        anchors.verticalCenter: parent.verticalCenter
                        name: "magnifyingglass"
                        color: Colors.textTertiary
                        size: 12
                    }
                    TextInput {
                        id: search
                        objectName: "searchField"
                        anchors.left: glass.right
                        anchors.leftMargin: 6
                        anchors.right: parent.right
                        anchors.rightMargin: 9
                        anchors.verticalCenter: parent.verticalCenter
                        color: Colors.textPrimary
                        font.pixelSize: 12
                        clip: true
                        onTextEdited: root.model.contactSearchText = text

                        Text {
                            objectName: "searchPlaceholder"
                            visible: search.text.length === 0
                            width: search.width
                            text: Strings.t.searchContacts
                            color: Colors.textHint
                            font.pixelSize: 12
                            elide: Text.ElideRight
                        }
                    }
                }
                Rectangle {
                    objectName: "manageButton"
                    width: 28
                    height: 28
                    radius: 7
                    color: Colors.surfaceLight
                    ToolTip.visible: manageArea.containsMouse
                    ToolTip.text: root.model.isManagingContacts ? Strings.t.done : Strings.t.manage

                    SymbolIcon {
                        anchors.centerIn: parent
                        name: root.model.isManagingContacts ? "checkmark" : "slider.horizontal.3"
                        color: root.model.isManagingContacts ? Colors.success : Colors.textSecondary
                        size: 12
                    }
                    MouseArea {
                        id: manageArea
                        anchors.fill: parent
                        hoverEnabled: true
                        onClicked: root.model.toggleManaging()
                    }
                }
            }

            // Select all at the left, delete at the right; each is cut short rather than run
            // into the other (the count stays in view).
            Item {
                objectName: "bulkBar"
                visible: root.model.isManagingContacts
                height: visible ? 24 : 0
                x: 12
                width: list.width - 24

                Text {
                    id: selectAllText
                    objectName: "selectAllButton"
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, parent.width / 2 - 4)
                    text: root.tab.allSelected ? Strings.t.deselectAll : Strings.t.selectAll
                    elide: Text.ElideRight
                    color: Colors.accent
                    opacity: contactList.count > 0 ? 1 : 0.4
                    font.pixelSize: 11
                    font.weight: Font.Medium
                    MouseArea {
                        anchors.fill: parent
                        enabled: contactList.count > 0
                        onClicked: root.model.toggleSelectAllFiltered()
                    }
                }
                Text {
                    id: deleteText
                    objectName: "deleteSelectedButton"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.min(implicitWidth, parent.width - selectAllText.width - 8)
                    text: Strings.t.deleteSelected + " " + root.model.selectedContactCount
                    elide: Text.ElideMiddle
                    horizontalAlignment: Text.AlignRight
                    color: root.model.selectedContactCount > 0 ? "red" : Colors.textHint
                    font.pixelSize: 11
                    font.weight: Font.DemiBold
                    MouseArea {
                        anchors.fill: parent
                        enabled: root.model.selectedContactCount > 0
                        onClicked: bulkConfirm.open()
                    }
                }
            }

            Rectangle { width: list.width; height: 1; color: Colors.borderDefault }

            ListView {
                id: contactList
                objectName: "contactList"
                width: list.width
                height: list.height - topRow.height - 1 - (root.model.isManagingContacts ? 24 : 0)
                clip: true
                spacing: 2
                topMargin: 4
                bottomMargin: 4
                model: root.tab.contactList
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                delegate: ContactRow {
                    required property var model
                    readonly property var modelData: model
                    contact: model
                    managing: root.model.isManagingContacts
                    width: contactList.width - 12
                    x: 6
                    onClicked: root.model.isManagingContacts ? root.model.toggleContactSelection(modelData.key)
                                                             : root.model.selectContact(modelData.key)
                    onStrategyRequested: root.tab.openChatStrategy(modelData.id)
                    onTemplateRequested: root.tab.openAppTemplateEditor(modelData.id)
                    onDeleteRequested: {
                        singleConfirm.contactId = modelData.id
                        singleConfirm.contactName = modelData.name
                        singleConfirm.open()
                    }
                }
            }
        }

        Rectangle { width: 1; height: parent.height; color: Colors.borderDefault }

        // --- right column ---
        Item {
            width: root.width - list.width - 1
            height: parent.height

            MessageColumn {
                anchors.fill: parent
                visible: root.tab.rightColumn === "messages"
                tab: root.tab
            }

            Column {
                objectName: "analysing"
                anchors.centerIn: parent
                visible: root.tab.rightColumn === "analysing"
                spacing: 12
                ConnectingSpinner {
                    objectName: "analysingSpinner"
                    anchors.horizontalCenter: parent.horizontalCenter
                    size: 32
                    color: Colors.textSecondary
                }
                Text { text: Strings.t.analyzingScreenshot; color: Colors.textSecondary; font.pixelSize: 13 }
            }

            Column {
                objectName: "emptyState"
                anchors.centerIn: parent
                visible: root.tab.rightColumn === "empty"
                spacing: 12
                SymbolIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "message"
                    color: Colors.textTertiary
                    size: 36
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: Strings.t.selectContact
                    color: Colors.textTertiary
                    font.pixelSize: 13
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: Strings.t.emptyStateHint
                    color: Colors.textHint
                    font.pixelSize: 11
                }
            }
        }
    }

    AppTemplateEditorSheet {
        objectName: "appTemplateSheet"
        tab: root.tab
    }

    Dialog {
        id: singleConfirm
        property string contactId
        property string contactName
        anchors.centerIn: parent
        width: 360
        modal: true
        title: Strings.t.deleteContact
        footer: DialogButtonBox {
            Button {
                objectName: "deleteContactButton"
                text: Strings.t.delete
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: singleConfirm.accept()
            }
            Button {
                text: Strings.t.cancel
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        Label {
            objectName: "deleteConfirmText"
            width: parent.width
            wrapMode: Text.Wrap
            text: Strings.format(Strings.t.deleteConfirm, [Strings.isolate(Strings.oneLine(singleConfirm.contactName))])
            textFormat: Text.PlainText
        }
        onAccepted: root.tab.deleteContact(singleConfirm.contactId)
    }

    Dialog {
        id: bulkConfirm
        anchors.centerIn: parent
        width: 360
        modal: true
        title: Strings.t.deleteSelected
        footer: DialogButtonBox {
            Button {
                objectName: "deleteSelectedButton"
                text: Strings.t.delete
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: bulkConfirm.accept()
            }
            Button {
                text: Strings.t.cancel
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        Label {
            width: parent.width
            wrapMode: Text.Wrap
            text: Strings.format(Strings.t.bulkDeleteConfirm, [root.model.selectedContactCount])
        }
        onAccepted: root.model.deleteSelectedContacts()
    }
}
