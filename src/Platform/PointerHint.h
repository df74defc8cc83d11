#pragma once

#include <QPoint>

#include <optional>

// Where the pointer is, as the key event being handled tells it. A display server can report
// the pointer's place with a key event; a window placed at the pointer in answer to that key
// (the recording pill at the tap of fn) takes it from there instead of asking the server and
// waiting for its answer while the user waits for the window. Only on the key source's thread,
// while it handles a key event; where the source knows nothing of the pointer, there is none.
namespace PointerHint {

// In the display server's own pixels (X root-window coordinates).
std::optional<QPoint> current();

// A key source holds one while its handler, and the work the handler leaves for the end of the
// batch, run; set() gives the place as the events tell it. Scopes nest: the outer one's place
// is back when the inner one ends.
class Scope
{
public:
    Scope();
    ~Scope();
    Scope(const Scope &) = delete;
    Scope &operator=(const Scope &) = delete;

    void set(std::optional<QPoint> at);

private:
    std::optional<QPoint> m_outer;
};

} // namespace PointerHint
