// Build step: turns the views' one-colour SVG drawings of symbols into filled outlines, written
// as C++ data, so that the program draws its symbols by filling paths and never parses SVG,
// strokes or flattens arcs at run time.
//
//   dictra_symbol_outlines OUTPUT.cpp DRAWING.svg...
//
// Each drawing is rendered by Qt's own SVG renderer onto a device that records what it is asked
// to paint instead of painting it: every filled path with its fill rule, every stroked path as
// the outline of its stroke (width, caps, joins and dashes as drawn). The symbol's name is the
// file's name without ".svg". Coordinates are kept in the drawing's 24 x 24 box, in steps of
// 1/1024.
#include <QCoreApplication>
#include <QFileInfo>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPainterPathStroker>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSvgRenderer>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

constexpr int BoxSide = 24;
constexpr int Steps = 1024;

struct Shape
{
    bool winding = true;
    QPainterPath path;
};

// Records the filled and stroked paths a renderer paints.
class Recorder : public QPaintEngine
{
public:
    Recorder()
        : QPaintEngine(QPaintEngine::AllFeatures)
    { }

    bool begin(QPaintDevice *) override { return true; }
    bool end() override { return true; }
    Type type() const override { return QPaintEngine::User; }

    void updateState(const QPaintEngineState &state) override
    {
        if (state.state() & QPaintEngine::DirtyPen)
            m_pen = state.pen();
        if (state.state() & QPaintEngine::DirtyBrush)
            m_brush = state.brush();
        if (state.state() & QPaintEngine::DirtyTransform)
            m_transform = state.transform();
    }

    void drawPath(const QPainterPath &path) override { record(path, true); }
    // As the raster engine draws an ellipse: from 3 o'clock, clockwise on the screen (where a
    // dashed circle's dashes begin).
    void drawEllipse(const QRectF &rect) override
    {
        QPainterPath path;
        path.arcMoveTo(rect, 0);
        path.arcTo(rect, 0, -360);
        path.closeSubpath();
        record(path, true);
    }
    void drawPolygon(const QPointF *points, int count, PolygonDrawMode mode) override
    {
        QPainterPath path;
        path.addPolygon(QPolygonF(QList<QPointF>(points, points + count)));
        if (mode != PolylineMode)
            path.closeSubpath();
        path.setFillRule(mode == OddEvenMode ? Qt::OddEvenFill : Qt::WindingFill);
        record(path, mode != PolylineMode);
    }
    void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override { m_unsupported = true; }
    void drawTextItem(const QPointF &, const QTextItem &) override { m_unsupported = true; }

    std::vector<Shape> shapes;
    bool unsupported() const { return m_unsupported; }

private:
    void record(const QPainterPath &path, bool fillable)
    {
        if (fillable && m_brush.style() != Qt::NoBrush) {
            if (m_brush.style() != Qt::SolidPattern)
                m_unsupported = true;
            shapes.push_back({ path.fillRule() == Qt::WindingFill, m_transform.map(path) });
        }
        if (m_pen.style() != Qt::NoPen) {
            if (m_pen.isCosmetic() || m_pen.brush().style() != Qt::SolidPattern)
                m_unsupported = true;
            QPainterPathStroker stroker(m_pen);
            stroker.setCurveThreshold(0.02);
            shapes.push_back({ true, m_transform.map(stroker.createStroke(path)) });
        }
    }

    QPen m_pen { Qt::NoPen };
    QBrush m_brush;
    QTransform m_transform;
    bool m_unsupported = false;
};

class RecordingDevice : public QPaintDevice
{
public:
    QPaintEngine *paintEngine() const override { return &m_recorder; }
    Recorder &recorder() { return m_recorder; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
        case PdmHeight:
            return BoxSide;
        case PdmWidthMM:
        case PdmHeightMM:
            return BoxSide * 254 / 960;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDepth:
            return 32;
        case PdmNumColors:
            return INT_MAX;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(QPaintDevice::devicePixelRatioFScale());
        }
        return 0;
    }

private:
    mutable Recorder m_recorder;
};

int step(qreal value)
{
    return int(std::lround(value * Steps));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() < 3) {
        std::fprintf(stderr, "usage: dictra_symbol_outlines OUTPUT.cpp DRAWING.svg...\n");
        return 2;
    }
    // By symbol name, as the program looks them up.
    QStringList drawings = arguments.mid(2);
    std::sort(drawings.begin(), drawings.end(), [](const QString &a, const QString &b) {
        return QFileInfo(a).completeBaseName().toLatin1() < QFileInfo(b).completeBaseName().toLatin1();
    });

    QString names;
    QString symbols;
    QString shapes;
    QString kinds;
    QString points;
    int shapeCount = 0;
    int elementCount = 0;
    for (const QString &file : std::as_const(drawings)) {
        // The program looks a name up by its bytes, and the name goes into a C++ string as it is.
        static const QRegularExpression plainName(QStringLiteral("^[A-Za-z0-9._-]+$"));
        if (!plainName.match(QFileInfo(file).completeBaseName()).hasMatch()) {
            std::fprintf(
                stderr, "%s: a symbol's name is letters, digits, '.', '-' and '_' only\n", qPrintable(file));
            return 1;
        }
        QSvgRenderer renderer(file);
        if (!renderer.isValid() || renderer.defaultSize() != QSize(BoxSide, BoxSide)) {
            std::fprintf(stderr, "%s: not a drawing of %d x %d\n", qPrintable(file), BoxSide, BoxSide);
            return 1;
        }
        RecordingDevice device;
        {
            QPainter painter(&device);
            renderer.render(&painter, QRectF(0, 0, BoxSide, BoxSide));
        }
        if (device.recorder().unsupported() || device.recorder().shapes.empty()) {
            std::fprintf(stderr, "%s: draws what a one-colour outline cannot hold\n", qPrintable(file));
            return 1;
        }
        const int firstShape = shapeCount;
        for (const Shape &shape : device.recorder().shapes) {
            const int firstElement = elementCount;
            for (int i = 0; i < shape.path.elementCount(); ++i) {
                const QPainterPath::Element element = shape.path.elementAt(i);
                kinds += QString::number(int(element.type)) + QLatin1Char(',');
                points += QStringLiteral("{%1,%2},").arg(step(element.x)).arg(step(element.y));
                ++elementCount;
            }
            shapes += QStringLiteral("    {%1,%2,%3},\n")
                          .arg(shape.winding ? QStringLiteral("true") : QStringLiteral("false"))
                          .arg(firstElement)
                          .arg(elementCount);
            ++shapeCount;
        }
        const QString name = QFileInfo(file).completeBaseName();
        names += QStringLiteral("    \"%1\",\n").arg(name);
        symbols += QStringLiteral("    {%1,%2},\n").arg(firstShape).arg(shapeCount);
    }
    if (elementCount > 65535) {
        std::fprintf(stderr, "too many outline points for 16-bit indices\n");
        return 1;
    }

    QSaveFile out(arguments.at(1));
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(arguments.at(1)), qPrintable(out.errorString()));
        return 1;
    }
    QTextStream stream(&out);
    stream << "// Written by dictra_symbol_outlines from the views' symbol drawings; do not edit.\n"
              "#include \"SymbolOutlineData.h\"\n\n"
              "namespace SymbolOutlineData {\n\n"
              "const char *const names[] = {\n"
           << names << "};\n\nconst Symbol symbols[] = {\n"
           << symbols << "};\n\nconst Shape shapes[] = {\n"
           << shapes << "};\n\nconst unsigned char kinds[] = {\n"
           << kinds << "\n};\n\nconst Point points[] = {\n"
           << points << "\n};\n\nconst int symbolCount = " << drawings.size()
           << ";\n\n} // namespace SymbolOutlineData\n";
    stream.flush();
    if (!out.commit()) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(arguments.at(1)), qPrintable(out.errorString()));
        return 1;
    }
    return 0;
}
