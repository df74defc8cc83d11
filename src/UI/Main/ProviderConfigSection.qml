import QtQuick
import QtQuick.Controls.Basic
import Dictra

// The expanded provider card: key, models and base URL of a cloud provider, or the built-in
// service's usage.
Column {
    id: root

    required property ProviderCardModel card
    readonly property bool builtIn: card.isBuiltIn
    readonly property bool alibaba: card.summaryShowsSpeechAndVision

    topPadding: 12
    bottomPadding: 12
    leftPadding: 16
    rightPadding: 16
    spacing: 10

    readonly property real fieldWidth: width - leftPadding - rightPadding

    Loader {
        active: root.builtIn
        visible: active
        width: root.fieldWidth
        sourceComponent: UsageSection { card: root.card }
    }

    InlineField {
        visible: !root.builtIn
        width: root.fieldWidth
        label: "API Key"
        Item {
            width: parent.width
            height: keyField.implicitHeight
            StyledInput {
                id: keyField
                objectName: "apiKeyField"
                anchors.left: parent.left
                anchors.right: eye.left
                anchors.rightMargin: 6
                text: root.card.apiKey
                echoMode: root.card.showApiKey ? TextInput.Normal : TextInput.Password
                font.pixelSize: 12
                onTextEdited: root.card.editApiKey(text)
                onEditingFinished: root.card.finishApiKeyEdit()
            }
            Item {
                id: eye
                objectName: "showKeyButton"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 28
                height: 28
                SymbolIcon { anchors.centerIn: parent; name: root.card.showApiKey ? "eye.slash" : "eye"; size: 12; color: Colors.textHint }
                MouseArea { anchors.fill: parent; onClicked: root.card.toggleShowApiKey() }
            }
        }
    }

    InlineField {
        visible: !root.builtIn && root.alibaba
        width: root.fieldWidth
        label: Strings.t.asrModel
        ModelPicker {
            value: root.card.asrModel
            suggestions: root.card.llmSuggestions
            defaultValue: root.card.defaultASRModel
            onEdited: text => root.card.asrModel = text
        }
    }
    InlineField {
        visible: !root.builtIn && root.alibaba
        width: root.fieldWidth
        label: Strings.t.llmModel
        ModelPicker {
            value: root.card.llmModel
            suggestions: root.card.llmSuggestions
            defaultValue: root.card.defaultLLMModel
            onEdited: text => root.card.llmModel = text
        }
    }
    InlineField {
        visible: !root.builtIn && root.alibaba
        width: root.fieldWidth
        label: Strings.t.visionModel
        ModelPicker {
            value: root.card.visionModel
            suggestions: root.card.visionSuggestions
            defaultValue: root.card.defaultVisionModel
            onEdited: text => root.card.visionModel = text
        }
    }
    InlineField {
        visible: !root.builtIn && !root.alibaba
        width: root.fieldWidth
        label: Strings.t.model
        ModelPicker {
            value: root.card.llmModel
            suggestions: root.card.llmSuggestions
            defaultValue: root.card.defaultLLMModel
            onEdited: text => root.card.llmModel = text
        }
    }
    InlineField {
        visible: !root.builtIn && root.alibaba
        width: root.fieldWidth
        label: Strings.t.baseUrl
        ModelPicker {
            value: root.card.baseURL
            suggestions: []
            defaultValue: root.card.defaultBaseURL
            resetTooltip: Strings.t.tooltipResetBaseUrl
            fontSize: 11
            onEdited: text => root.card.baseURL = text
        }
    }
}
