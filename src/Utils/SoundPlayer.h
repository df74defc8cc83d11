#pragma once

#include "Utils/ResourceLocator.h"

#include <QHash>
#include <QObject>
#include <QString>

class QSoundEffect;

// The product's two short cues, "beg" (a recording begins) and "end" (a recording is confirmed
// or cancelled, a reply flow ends), loaded once and played from the GUI thread. A cue whose
// file is missing or unreadable stays silent for the run.
class SoundPlayer : public QObject
{
    Q_OBJECT
public:
    // Loads the cues from the resource folder "audio" found through `roots`.
    explicit SoundPlayer(ResourceLocator::Roots roots, QObject *parent = nullptr);
    ~SoundPlayer() override;

    // Plays the cue from its beginning, also when it is still sounding; an unknown or silent
    // cue does nothing. Virtual so tests can hear which cues play.
    virtual void play(const QString &name);

    // Whether a player is kept for the cue (it was found and has not failed to load).
    bool hasPlayer(const QString &name) const;
    // The cue's player, for inspection; null when there is none.
    QSoundEffect *player(const QString &name) const;

private:
    void preload(const QString &name, const QString &ext);

    ResourceLocator::Roots m_roots;
    QHash<QString, QSoundEffect *> m_players;
};
