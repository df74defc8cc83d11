#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

class QWebSocket;
class QWebSocketServer;

// The realtime speech-recognition service on 127.0.0.1 (port chosen by the system), speaking
// its WebSocket protocol: "session.created" on connect, "session.updated" for each
// "session.update", the audio of "input_audio_buffer.append" collected per session, and after
// "input_audio_buffer.commit" the scripted end: the transcript as
// "conversation.item.input_audio_transcription.completed" followed by "session.finished" once
// "session.finish" arrives, an "error" event, a dropped socket, or nothing at all.
// A streaming session (its update asks for server voice detection) and a batch clip follow
// their own scripts. A script may refuse the session at its update with an "error" event (a
// quota error, say), and connections can be made mute: upgraded, but never answered.
class FakeRealtimeSpeechServer : public QObject
{
    Q_OBJECT
public:
    enum class Ending { Finish, ErrorEvent, Drop, Silent };
    struct Script
    {
        QString transcript;
        Ending ending = Ending::Finish;
        // Sent as "conversation.item.input_audio_transcription.text" after the first audio.
        QStringList interim;
        QString errorMessage = QStringLiteral("Internal service error");
        // The transcript is the session's own audio read as Latin-1 text, so a test can see
        // whose audio a text was made of.
        bool echoAudio = false;
        // The "session.update" is answered with an "error" event carrying errorMessage instead
        // of "session.updated": the service refuses the session before it confirms it.
        bool refuseUpdate = false;
    };
    struct Session
    {
        bool streaming = false;
        QString query;
        QByteArray authorization;
        QByteArray audio; // every appended PCM byte, in order
        bool committed = false;
        bool finished = false;
    };

    explicit FakeRealtimeSpeechServer(QObject *parent = nullptr);
    ~FakeRealtimeSpeechServer() override;

    bool isListening() const;
    // ws://127.0.0.1:<port>/api-ws/v1/realtime
    QUrl endpoint() const;

    void setStreamingScript(const Script &script) { m_streaming = script; }
    void setBatchScript(const Script &script) { m_batch = script; }

    // While on, the scripted end of every committed session (streaming or batch) is held back
    // until releaseEnds(), as a slow service keeps its final text.
    void setHoldEnds(bool hold) { m_holdEnds = hold; }
    int heldCount() const { return int(m_held.size()); }
    void releaseEnds();
    // While on, "session.updated" is held back until releaseConfirmations(), as a slow service
    // confirms a session late.
    void setHoldConfirmations(bool hold) { m_holdConfirmations = hold; }
    int heldConfirmationCount() const { return int(m_heldConfirmations.size()); }
    void releaseConfirmations();

    // The next `count` connections are upgraded and then never answered: no greeting, no
    // confirmation, nothing for what they send. They are not counted as sessions.
    void setMuteConnections(int count) { m_muteConnections = count; }
    int muteConnectionCount() const { return m_mutedSeen; }

    QList<Session> sessions() const { return m_sessions; }
    int sessionCount(bool streaming) const;
    // The audio of the latest session of that kind; empty when there was none.
    QByteArray lastAudio(bool streaming) const;

Q_SIGNALS:
    void sessionCommitted();

private:
    void onNewConnection();
    void onText(QWebSocket *socket, int index, const QString &text);
    void send(QWebSocket *socket, const QJsonObject &event);
    void end(QWebSocket *socket, int index);

    QWebSocketServer *m_server;
    QList<QPointer<QWebSocket>> m_sockets;
    QList<Session> m_sessions;
    Script m_streaming;
    Script m_batch;
    bool m_holdEnds = false;
    QList<std::pair<QPointer<QWebSocket>, int>> m_held; // committed sessions whose end waits
    bool m_holdConfirmations = false;
    int m_muteConnections = 0;
    int m_mutedSeen = 0;
    QList<QPointer<QWebSocket>> m_heldConfirmations;
};
