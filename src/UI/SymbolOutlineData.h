#pragma once

// The symbols' drawings as filled outlines, written at build time from the SVG drawings under
// icons/ (tools/SymbolOutlines.cpp). Coordinates are in a 24 x 24 box, in steps of 1/1024.
namespace SymbolOutlineData {

inline constexpr int BoxSide = 24;
inline constexpr int Steps = 1024;

// Shapes [firstShape, endShape) of shapes[].
struct Symbol
{
    unsigned short firstShape;
    unsigned short endShape;
};
// Path elements [firstElement, endElement) of kinds[] and points[], filled with the winding or
// the odd-even rule.
struct Shape
{
    bool winding;
    unsigned int firstElement;
    unsigned int endElement;
};
struct Point
{
    short x;
    short y;
};

// Sorted by name; symbols[i] is the drawing of names[i].
extern const char *const names[];
extern const Symbol symbols[];
extern const int symbolCount;
extern const Shape shapes[];
// QPainterPath::ElementType of each point: a move, a line, or a cubic curve's three points.
extern const unsigned char kinds[];
extern const Point points[];

} // namespace SymbolOutlineData
