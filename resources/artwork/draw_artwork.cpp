// Draws the artwork of the desktop application from plain shapes, at four
// times the design size (the image catalogue scales it down for the screen).
// Usage: vane-draw-artwork <images.json> <output folder>
// Every name of the catalogue needs a recipe here; an unknown name fails the
// build, so the catalogue and the artwork cannot drift apart.

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QMap>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>
#include <functional>

namespace {

// Every recipe draws at design size times this factor, so a 16 by 16 design gives a 64 by 64 pixel
// PNG; fixed pixel offsets inside recipes are in these output pixels.
constexpr int kScale = 4;

// One palette per control state; the file suffix names the state.
struct State {
    // Appended to the catalogue name to form the file name. The first entry's suffix is empty, and
    // it is the only one drawn for recipes that are not stateful.
    const char *suffix;
    // The stroke or fill colour handed to the recipe for this state.
    QColor ink;
};
// The order matters: main draws the first entry for every recipe and stops there unless the recipe
// is stateful.
const State kStates[] = {{"", QColor(0x5a, 0x64, 0x73)},
                         {"_hover", QColor(0x00, 0x86, 0xe6)},
                         {"_click", QColor(0x00, 0x5f, 0xa3)},
                         {"_disable", QColor(0xc0, 0xc4, 0xca)}};

using Draw = std::function<void(QPainter &, const QSizeF &, const QColor &)>;

struct Recipe {
    QSize design;  // 72-dpi size
    bool stateful; // four state files instead of one
    // Called with the painter, the output size in pixels (design times kScale) and the state's
    // ink. Recipes that are not stateful get the first state's ink, and most of them ignore it.
    Draw draw;
};

// Round caps and joins keep the ends and corners of short strokes soft.
QPen strokePen(const QColor &ink, qreal width) {
    return QPen(ink, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// Draws a three-point stroke whose tip points right or left; swapping x0 and x1 flips it. For a 16
// by 16 design (64 pixels) pointing right, the points are (24.32, 16), (39.68, 32) and (24.32,
// 48). shiftX moves all three points sideways, and the pen is 12 per cent of the width.
void chevron(QPainter &p, const QSizeF &s, const QColor &ink, bool right, qreal shiftX = 0) {
    p.setPen(strokePen(ink, s.width() * 0.12));
    const qreal x0 = s.width() * (right ? 0.38 : 0.62) + shiftX;
    const qreal x1 = s.width() * (right ? 0.62 : 0.38) + shiftX;
    p.drawPolyline(QPolygonF({QPointF(x0, s.height() * 0.25), QPointF(x1, s.height() * 0.5),
                              QPointF(x0, s.height() * 0.75)}));
}

void endChevron(QPainter &p, const QSizeF &s, const QColor &ink, bool right) {
    // The chevron is moved 8 per cent of the width away from the bar, and the bar stands on the
    // tip side: at 64 pixels pointing right, the tip is at 34.56 and the bar at 46.08.
    chevron(p, s, ink, right, right ? -s.width() * 0.08 : s.width() * 0.08);
    const qreal x = s.width() * (right ? 0.72 : 0.28);
    p.drawLine(QPointF(x, s.height() * 0.25), QPointF(x, s.height() * 0.75));
}

void roundBadge(QPainter &p, const QSizeF &s, const QColor &fill) {
    // The inset is 4 output pixels, one design pixel. The pen is left off and the brush set to
    // fill, so callers set their own pen before stroking.
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawEllipse(QRectF(QPointF(0, 0), s).adjusted(4, 4, -4, -4));
}

// The shadow under a sheet: dark at the sheet's edge, clear at the outside.
void shadowEdge(QPainter &p, const QSizeF &s, QPointF from, QPointF to) {
    // The gradient runs from the from point to the to point over the whole tile, with alpha 70 out
    // of 255 at its dark end.
    QLinearGradient g(from, to);
    g.setColorAt(0, QColor(0, 0, 0, 70));
    g.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRectF(QPointF(0, 0), s), g);
}

void shadowCorner(QPainter &p, const QSizeF &s, QPointF centre) {
    // The radial gradient's radius is the tile's width, 48 pixels for a 12 by 12 tile, so the
    // corner farthest from the centre is fully clear.
    QRadialGradient g(centre, s.width());
    g.setColorAt(0, QColor(0, 0, 0, 70));
    g.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRectF(QPointF(0, 0), s), g);
}

// The main window's status and server pictures, the header's fold arrows and
// the agent's icon in the upgrade dialog.
void addStatusRecipes(QMap<QString, Recipe> &r) {
    // All these are 72 by 72 designs (288 pixels square), and only the two fold arrows are
    // stateful.
    const QSize status(72, 72);
    // The badge disc is inset by 6 per cent on each side, about 17 pixels at 288.
    auto badge = [](QPainter &p, const QSizeF &s, const QColor &fill) {
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawEllipse(QRectF(QPointF(0, 0), s)
                          .adjusted(s.width() * 0.06, s.height() * 0.06, -s.width() * 0.06,
                                    -s.height() * 0.06));
    };
    // Only sets a white pen of 8 per cent with no brush, so the strokes that follow are white
    // lines on the badge. It must come after badge, which turns the pen off.
    auto mark = [](QPainter &p, const QSizeF &s) {
        p.setPen(strokePen(Qt::white, s.width() * 0.08));
        p.setBrush(Qt::NoBrush);
    };
    r["status_m_idle"] = {
        status, false, [badge, mark](QPainter &p, const QSizeF &s, const QColor &) {
            badge(p, s, QColor(0x90, 0x96, 0xa0));
            mark(p, s);
            // A clock face: a ring of radius 0.24 and two hands meeting at the centre.
            p.drawEllipse(QPointF(s.width() / 2, s.height() / 2), s.width() * 0.24,
                          s.height() * 0.24);
            p.drawPolyline(QPolygonF({QPointF(s.width() * 0.5, s.height() * 0.34),
                                      QPointF(s.width() * 0.5, s.height() * 0.5),
                                      QPointF(s.width() * 0.62, s.height() * 0.58)}));
        }};
    r["status_m_backing_up"] = {
        status, false, [badge, mark](QPainter &p, const QSizeF &s, const QColor &) {
            badge(p, s, QColor(0x00, 0x86, 0xe6));
            mark(p, s);
            // An upward arrow: a shaft from 72 to 30 per cent of the height, with a head over it.
            p.drawLine(QPointF(s.width() * 0.5, s.height() * 0.72),
                       QPointF(s.width() * 0.5, s.height() * 0.3));
            p.drawPolyline(QPolygonF({QPointF(s.width() * 0.32, s.height() * 0.46),
                                      QPointF(s.width() * 0.5, s.height() * 0.28),
                                      QPointF(s.width() * 0.68, s.height() * 0.46)}));
        }};
    // Draws with whatever pen is set, so callers call mark first.
    auto check = [](QPainter &p, const QSizeF &s) {
        p.drawPolyline(QPolygonF({QPointF(s.width() * 0.3, s.height() * 0.52),
                                  QPointF(s.width() * 0.45, s.height() * 0.67),
                                  QPointF(s.width() * 0.72, s.height() * 0.36)}));
    };
    r["status_m_done"] = {status, false,
                          [badge, mark, check](QPainter &p, const QSizeF &s, const QColor &) {
                              badge(p, s, QColor(0x2e, 0xa0, 0x5a));
                              mark(p, s);
                              check(p, s);
                          }};
    // The same tick as for done, on an orange badge.
    r["status_m_partial"] = {status, false,
                             [badge, mark, check](QPainter &p, const QSizeF &s, const QColor &) {
                                 badge(p, s, QColor(0xf0, 0x9a, 0x1a));
                                 mark(p, s);
                                 check(p, s);
                             }};
    r["status_m_cancel"] = {status, false,
                            [badge, mark](QPainter &p, const QSizeF &s, const QColor &) {
                                badge(p, s, QColor(0x90, 0x96, 0xa0));
                                mark(p, s);
                                // Two diagonals forming a cross.
                                p.drawLine(QPointF(s.width() * 0.34, s.height() * 0.34),
                                           QPointF(s.width() * 0.66, s.height() * 0.66));
                                p.drawLine(QPointF(s.width() * 0.66, s.height() * 0.34),
                                           QPointF(s.width() * 0.34, s.height() * 0.66));
                            }};
    r["status_m_error"] = {status, false, [badge](QPainter &p, const QSizeF &s, const QColor &) {
                               badge(p, s, QColor(0xe0, 0x3c, 0x3c));
                               // The exclamation mark is filled, not stroked: badge left the pen
                               // off, so only the white brush is needed, and the corner radius of
                               // 10 is in pixels.
                               p.setBrush(Qt::white);
                               p.drawRoundedRect(QRectF(s.width() * 0.45, s.height() * 0.24,
                                                        s.width() * 0.1, s.height() * 0.34),
                                                 10, 10);
                               p.drawEllipse(QPointF(s.width() / 2, s.height() * 0.71),
                                             s.width() * 0.06, s.width() * 0.06);
                           }};
    r["status_m_pause"] = {status, false, [badge](QPainter &p, const QSizeF &s, const QColor &) {
                               // Two rounded bars, each 10 per cent of the width, 8 per cent
                               // apart.
                               badge(p, s, QColor(0xf0, 0x9a, 0x1a));
                               p.setBrush(Qt::white);
                               p.drawRoundedRect(QRectF(s.width() * 0.36, s.height() * 0.3,
                                                        s.width() * 0.1, s.height() * 0.4),
                                                 8, 8);
                               p.drawRoundedRect(QRectF(s.width() * 0.54, s.height() * 0.3,
                                                        s.width() * 0.1, s.height() * 0.4),
                                                 8, 8);
                           }};
    r["g_icon_server"] = {
        status, false, [](QPainter &p, const QSizeF &s, const QColor &) {
            // Three units at 16, 40 and 64 per cent of the height, each 20 per cent high, so they
            // end at 84 per cent with 4 per cent gaps. Each unit has a green lamp near its right
            // end.
            for (int i = 0; i < 3; ++i) {
                const QRectF unit(s.width() * 0.16, s.height() * (0.16 + i * 0.24),
                                  s.width() * 0.68, s.height() * 0.2);
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(0x6b, 0x95, 0xb2));
                p.drawRoundedRect(unit, 12, 12);
                p.setBrush(QColor(0x7c, 0xe0, 0x8a));
                p.drawEllipse(QPointF(unit.right() - s.width() * 0.1, unit.center().y()),
                              s.width() * 0.03, s.width() * 0.03);
            }
        }};
    // A caret stroked in the ink colour. Pointing up, the tip is at 35 per cent of the height over
    // a base at 62 per cent; pointing down, these become 65 and 38.
    auto fold = [](QPainter &p, const QSizeF &s, const QColor &ink, bool up) {
        p.setPen(strokePen(ink, s.width() * 0.12));
        const qreal tip = s.height() * (up ? 0.35 : 0.65);
        const qreal base = s.height() * (up ? 0.62 : 0.38);
        p.drawPolyline(QPolygonF({QPointF(s.width() * 0.22, base), QPointF(s.width() * 0.5, tip),
                                  QPointF(s.width() * 0.78, base)}));
    };
    // Stateful 12 by 12 designs, so each of these names gives four 48 by 48 files, one per state.
    r["grid_arrow_on"] = {
        QSize(12, 12), true,
        [fold](QPainter &p, const QSizeF &s, const QColor &ink) { fold(p, s, ink, true); }};
    r["grid_arrow_down"] = {
        QSize(12, 12), true,
        [fold](QPainter &p, const QSizeF &s, const QColor &ink) { fold(p, s, ink, false); }};
    r["icon_agent"] = {
        status, false, [](QPainter &p, const QSizeF &s, const QColor &) {
            p.setPen(Qt::NoPen);
            // The gradient runs from lighter blue at the top to darker blue at the bottom; the
            // rounded square is inset 12 pixels with a corner radius of 56.
            QLinearGradient g(0, 0, 0, s.height());
            g.setColorAt(0, QColor(0x2b, 0xa3, 0xf5));
            g.setColorAt(1, QColor(0x00, 0x5f, 0xa3));
            p.setBrush(g);
            p.drawRoundedRect(QRectF(QPointF(0, 0), s).adjusted(12, 12, -12, -12), 56, 56);
            p.setPen(strokePen(Qt::white, s.width() * 0.07));
            p.setBrush(Qt::NoBrush);
            p.drawLine(QPointF(s.width() / 2, s.height() * 0.7),
                       QPointF(s.width() / 2, s.height() * 0.32));
            p.drawPolyline(QPolygonF({QPointF(s.width() * 0.34, s.height() * 0.47),
                                      QPointF(s.width() * 0.5, s.height() * 0.31),
                                      QPointF(s.width() * 0.66, s.height() * 0.47)}));
        }};
}

// Builds the map from catalogue name to recipe. A name's recipe is whichever assignment to it
// comes last, including those made in addStatusRecipes.
QMap<QString, Recipe> recipes() {
    QMap<QString, Recipe> r;
    // The application picture: a blue gradient tile inset 8 pixels with a corner radius of 48,
    // holding a white ring and a white triangle.
    r["app_img"] = {QSize(64, 64), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                        p.setPen(Qt::NoPen);
                        QLinearGradient g(0, 0, 0, s.height());
                        g.setColorAt(0, QColor(0x2b, 0xa3, 0xf5));
                        g.setColorAt(1, QColor(0x00, 0x5f, 0xa3));
                        p.setBrush(g);
                        p.drawRoundedRect(QRectF(QPointF(0, 0), s).adjusted(8, 8, -8, -8), 48, 48);
                        p.setPen(strokePen(Qt::white, s.width() * 0.06));
                        p.setBrush(Qt::NoBrush);
                        p.drawEllipse(QPointF(s.width() / 2, s.height() / 2), s.width() * 0.26,
                                      s.width() * 0.26);
                        p.setPen(Qt::NoPen);
                        p.setBrush(Qt::white);
                        p.drawPolygon(QPolygonF({QPointF(s.width() * 0.5, s.height() * 0.3),
                                                 QPointF(s.width() * 0.64, s.height() * 0.62),
                                                 QPointF(s.width() * 0.36, s.height() * 0.62)}));
                    }};
    // The agent's mark on the about box: the application picture without its margin.
    r["icon_agent"] = {QSize(64, 64), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                           p.setPen(Qt::NoPen);
                           QLinearGradient g(0, 0, 0, s.height());
                           g.setColorAt(0, QColor(0x2b, 0xa3, 0xf5));
                           g.setColorAt(1, QColor(0x00, 0x5f, 0xa3));
                           p.setBrush(g);
                           p.drawRoundedRect(QRectF(QPointF(0, 0), s), 56, 56);
                           p.setPen(strokePen(Qt::white, s.width() * 0.07));
                           p.setBrush(Qt::NoBrush);
                           p.drawEllipse(QPointF(s.width() / 2, s.height() / 2), s.width() * 0.3,
                                         s.width() * 0.3);
                           p.setPen(Qt::NoPen);
                           p.setBrush(Qt::white);
                           p.drawPolygon(QPolygonF({QPointF(s.width() * 0.5, s.height() * 0.27),
                                                    QPointF(s.width() * 0.66, s.height() * 0.64),
                                                    QPointF(s.width() * 0.34, s.height() * 0.64)}));
                       }};
    // A list bullet: a small dot centred in a 12 x 20 cell.
    r["icn_bullet_point"] = {QSize(12, 20), false,
                             [](QPainter &p, const QSizeF &s, const QColor &) {
                                 p.setPen(Qt::NoPen);
                                 // The dot uses the base state's colour directly rather than the
                                 // ink. Its radius is 17 per cent of the width, about 8 pixels in
                                 // the 48 by 80 image, centred at (24, 40).
                                 p.setBrush(QColor(0x5a, 0x64, 0x73));
                                 p.drawEllipse(QPointF(s.width() / 2, s.height() / 2),
                                               s.width() * 0.17, s.width() * 0.17);
                             }};
    r["icon_information"] = {QSize(48, 48), false,
                             [](QPainter &p, const QSizeF &s, const QColor &) {
                                 roundBadge(p, s, QColor(0x00, 0x86, 0xe6));
                                 // roundBadge left the pen off, so the dot and stem of the "i" are
                                 // white fills.
                                 p.setBrush(Qt::white);
                                 p.drawEllipse(QPointF(s.width() / 2, s.height() * 0.29),
                                               s.width() * 0.06, s.width() * 0.06);
                                 p.drawRoundedRect(QRectF(s.width() * 0.44, s.height() * 0.41,
                                                          s.width() * 0.12, s.height() * 0.36),
                                                   6, 6);
                             }};
    r["icon_warning"] = {
        QSize(48, 48), false, [](QPainter &p, const QSizeF &s, const QColor &) {
            // The triangle is filled and also stroked in the same orange with a thick,
            // round-jointed pen, which rounds its corners.
            p.setPen(strokePen(QColor(0xf0, 0x9a, 0x1a), s.width() * 0.06));
            p.setBrush(QColor(0xf0, 0x9a, 0x1a));
            p.drawPolygon(QPolygonF({QPointF(s.width() / 2, s.height() * 0.1),
                                     QPointF(s.width() * 0.92, s.height() * 0.86),
                                     QPointF(s.width() * 0.08, s.height() * 0.86)}));
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawRoundedRect(
                QRectF(s.width() * 0.45, s.height() * 0.34, s.width() * 0.1, s.height() * 0.28), 5,
                5);
            p.drawEllipse(QPointF(s.width() / 2, s.height() * 0.72), s.width() * 0.055,
                          s.width() * 0.055);
        }};
    r["icon_question"] = {QSize(48, 48), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                              roundBadge(p, s, QColor(0x2e, 0xa0, 0x5a));
                              p.setPen(strokePen(Qt::white, s.width() * 0.1));
                              p.setBrush(Qt::NoBrush);
                              QPainterPath hook;
                              // arcMoveTo places the start at 160 degrees without a line from the
                              // origin. Qt counts angles anticlockwise from three o'clock, so the
                              // sweep of -250 turns clockwise over the top and down the right
                              // side. The line then drops to 60 per cent of the height.
                              hook.arcMoveTo(QRectF(s.width() * 0.36, s.height() * 0.22,
                                                    s.width() * 0.28, s.height() * 0.26),
                                             160);
                              hook.arcTo(QRectF(s.width() * 0.36, s.height() * 0.22,
                                                s.width() * 0.28, s.height() * 0.26),
                                         160, -250);
                              hook.lineTo(s.width() * 0.5, s.height() * 0.6);
                              p.drawPath(hook);
                              p.setPen(Qt::NoPen);
                              p.setBrush(Qt::white);
                              p.drawEllipse(QPointF(s.width() / 2, s.height() * 0.74),
                                            s.width() * 0.06, s.width() * 0.06);
                          }};
    r["icon_tray"] = {QSize(18, 18), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                          // Black on clear, as menu-bar icons are drawn.
                          p.setPen(strokePen(Qt::black, s.width() * 0.1));
                          p.setBrush(Qt::NoBrush);
                          // A ring inset 6 pixels with an upward arrow inside, all in the one
                          // black pen.
                          p.drawEllipse(QRectF(QPointF(0, 0), s).adjusted(6, 6, -6, -6));
                          p.drawLine(QPointF(s.width() / 2, s.height() * 0.7),
                                     QPointF(s.width() / 2, s.height() * 0.3));
                          p.drawPolyline(QPolygonF({QPointF(s.width() * 0.34, s.height() * 0.45),
                                                    QPointF(s.width() * 0.5, s.height() * 0.3),
                                                    QPointF(s.width() * 0.66, s.height() * 0.45)}));
                      }};
    const QSize edge(12, 12);
    // Edge tiles are one design pixel thin along the edge. Each darkens towards the side facing
    // the sheet, so the left tile is dark at its right edge.
    r["bg_tutorial_l"] = {QSize(12, 1), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                              shadowEdge(p, s, QPointF(s.width(), 0), QPointF(0, 0));
                          }};
    r["bg_tutorial_r"] = {QSize(12, 1), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                              shadowEdge(p, s, QPointF(0, 0), QPointF(s.width(), 0));
                          }};
    r["bg_tutorial_t"] = {QSize(1, 12), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                              shadowEdge(p, s, QPointF(0, s.height()), QPointF(0, 0));
                          }};
    r["bg_tutorial_b"] = {QSize(1, 12), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                              shadowEdge(p, s, QPointF(0, 0), QPointF(0, s.height()));
                          }};
    r["bg_tutorial_lt"] = {edge, false, [](QPainter &p, const QSizeF &s, const QColor &) {
                               // Corner tiles centre the gradient on the corner that meets the
                               // sheet, such as the bottom right for the top-left tile.
                               shadowCorner(p, s, QPointF(s.width(), s.height()));
                           }};
    r["bg_tutorial_rt"] = {edge, false, [](QPainter &p, const QSizeF &s, const QColor &) {
                               shadowCorner(p, s, QPointF(0, s.height()));
                           }};
    r["bg_tutorial_lb"] = {edge, false, [](QPainter &p, const QSizeF &s, const QColor &) {
                               shadowCorner(p, s, QPointF(s.width(), 0));
                           }};
    r["bg_tutorial_rb"] = {edge, false, [](QPainter &p, const QSizeF &s, const QColor &) {
                               shadowCorner(p, s, QPointF(0, 0));
                           }};
    r["folder"] = {QSize(16, 16), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                       p.setPen(Qt::NoPen);
                       // The darker tab is drawn first, then the body over its lower part.
                       p.setBrush(QColor(0xd9, 0x9a, 0x2b));
                       p.drawRoundedRect(QRectF(s.width() * 0.08, s.height() * 0.18,
                                                s.width() * 0.4, s.height() * 0.2),
                                         4, 4);
                       p.setBrush(QColor(0xf2, 0xb8, 0x4b));
                       p.drawRoundedRect(QRectF(s.width() * 0.08, s.height() * 0.28,
                                                s.width() * 0.84, s.height() * 0.56),
                                         5, 5);
                   }};
    r["bt_next"] = {QSize(12, 12), true, [](QPainter &p, const QSizeF &s, const QColor &ink) {
                        // Stateful, so each of these buttons is drawn four times, once per state's
                        // ink.
                        chevron(p, s, ink, true);
                    }};
    r["bt_pagebar_back"] = {
        QSize(16, 16), true,
        [](QPainter &p, const QSizeF &s, const QColor &ink) { chevron(p, s, ink, false); }};
    r["bt_pagebar_next"] = {
        QSize(16, 16), true,
        [](QPainter &p, const QSizeF &s, const QColor &ink) { chevron(p, s, ink, true); }};
    r["bt_pagebar_backend"] = {
        QSize(16, 16), true,
        [](QPainter &p, const QSizeF &s, const QColor &ink) { endChevron(p, s, ink, false); }};
    r["bt_pagebar_nextend"] = {
        QSize(16, 16), true,
        [](QPainter &p, const QSizeF &s, const QColor &ink) { endChevron(p, s, ink, true); }};
    r["bt_pagebar_refresh"] = {
        QSize(16, 16), true, [](QPainter &p, const QSizeF &s, const QColor &ink) {
            // The ring is inset by 22 per cent on each side.
            const QRectF ring = QRectF(QPointF(0, 0), s)
                                    .adjusted(s.width() * 0.22, s.height() * 0.22,
                                              -s.width() * 0.22, -s.height() * 0.22);
            p.setPen(strokePen(ink, s.width() * 0.1));
            // QPainter arcs take sixteenths of a degree. The ring starts at the top and runs 290
            // degrees anticlockwise, leaving a gap that the arrow head at the top marks.
            p.drawArc(ring, 90 * 16, 290 * 16);
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            // A filled head pointing right, from the top of the ring.
            p.drawPolygon(QPolygonF({QPointF(s.width() * 0.5, s.height() * 0.08),
                                     QPointF(s.width() * 0.68, s.height() * 0.22),
                                     QPointF(s.width() * 0.5, s.height() * 0.36)}));
        }};
    r["bt_search_dropdown"] = {
        QSize(12, 12), true, [](QPainter &p, const QSizeF &s, const QColor &ink) {
            p.setPen(Qt::NoPen);
            p.setBrush(ink);
            // A filled downward triangle spanning 60 per cent of the width.
            p.drawPolygon(QPolygonF({QPointF(s.width() * 0.2, s.height() * 0.35),
                                     QPointF(s.width() * 0.8, s.height() * 0.35),
                                     QPointF(s.width() * 0.5, s.height() * 0.7)}));
        }};

    // Pictures the style sheets use for check boxes, radio buttons and lists.
    const QColor accent(0x00, 0x86, 0xe6);
    const QColor frame(0x9a, 0xa3, 0xae);
    const QColor faded(0xdd, 0xe0, 0xe4);
    // A shared frame for check boxes: inset 4 pixels, corner radius 8, pen 7 per cent of the
    // width. The 14 by 14 designs give 56-pixel images.
    auto box = [](QPainter &p, const QSizeF &s, const QColor &line, const QColor &fill) {
        p.setPen(strokePen(line, s.width() * 0.07));
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(QPointF(0, 0), s).adjusted(4, 4, -4, -4), 8, 8);
    };
    r["checkbox_unchecked"] = {QSize(14, 14), false,
                               [box, frame](QPainter &p, const QSizeF &s, const QColor &) {
                                   box(p, s, frame, Qt::white);
                               }};
    r["checkbox_disable"] = {QSize(14, 14), false,
                             [box, faded](QPainter &p, const QSizeF &s, const QColor &) {
                                 box(p, s, faded, QColor(0xf4, 0xf5, 0xf6));
                             }};
    r["checkbox_checked"] = {
        QSize(14, 14), false, [box, accent](QPainter &p, const QSizeF &s, const QColor &) {
            box(p, s, accent, accent);
            p.setPen(strokePen(Qt::white, s.width() * 0.12));
            p.drawPolyline(QPolygonF({QPointF(s.width() * 0.26, s.height() * 0.5),
                                      QPointF(s.width() * 0.43, s.height() * 0.68),
                                      QPointF(s.width() * 0.74, s.height() * 0.32)}));
        }};
    // The same frame as a circle, for radio buttons.
    auto ring = [](QPainter &p, const QSizeF &s, const QColor &line, const QColor &fill) {
        p.setPen(strokePen(line, s.width() * 0.07));
        p.setBrush(fill);
        p.drawEllipse(QRectF(QPointF(0, 0), s).adjusted(4, 4, -4, -4));
    };
    r["radio_unchecked"] = {QSize(14, 14), false,
                            [ring, frame](QPainter &p, const QSizeF &s, const QColor &) {
                                ring(p, s, frame, Qt::white);
                            }};
    r["radio_disable"] = {QSize(14, 14), false,
                          [ring, faded](QPainter &p, const QSizeF &s, const QColor &) {
                              ring(p, s, faded, QColor(0xf4, 0xf5, 0xf6));
                          }};
    r["radio_checked"] = {QSize(14, 14), false,
                          [ring, accent](QPainter &p, const QSizeF &s, const QColor &) {
                              ring(p, s, accent, Qt::white);
                              p.setPen(Qt::NoPen);
                              p.setBrush(accent);
                              // The accent dot's radius is 20 per cent of the side, inside the
                              // accent ring.
                              p.drawEllipse(QPointF(s.width() / 2, s.height() / 2), s.width() * 0.2,
                                            s.height() * 0.2);
                          }};
    r["combobox_arrow"] = {
        QSize(10, 10), false, [frame](QPainter &p, const QSizeF &s, const QColor &) {
            // QColor::darker(140) divides the frame colour's brightness by 1.4 for the arrow.
            p.setPen(strokePen(frame.darker(140), s.width() * 0.12));
            p.drawPolyline(QPolygonF({QPointF(s.width() * 0.2, s.height() * 0.35),
                                      QPointF(s.width() * 0.5, s.height() * 0.65),
                                      QPointF(s.width() * 0.8, s.height() * 0.35)}));
        }};
    addStatusRecipes(r);
    // The link wizard: a help button and a light window background.
    r["bt_help"] = {QSize(24, 28), true, [](QPainter &p, const QSizeF &s, const QColor &ink) {
                        // Stateful, so the help button gets four files, 96 by 112 pixels each.
                        p.setPen(strokePen(ink, s.width() * 0.08));
                        p.setBrush(Qt::NoBrush);
                        // The radius comes from the width for both axes, so the circle stays round
                        // in the taller 24 by 28 cell and is centred vertically.
                        p.drawEllipse(QPointF(s.width() / 2, s.height() / 2), s.width() * 0.38,
                                      s.width() * 0.38);
                        // A question mark from strokes: the hook, then the dot.
                        QPainterPath hook;
                        // The hook's rectangle is square too, sized from the width, so the curve
                        // is circular.
                        hook.arcMoveTo(QRectF(s.width() * 0.36, s.height() * 0.3, s.width() * 0.28,
                                              s.width() * 0.28),
                                       160);
                        hook.arcTo(QRectF(s.width() * 0.36, s.height() * 0.3, s.width() * 0.28,
                                          s.width() * 0.28),
                                   160, -250);
                        hook.lineTo(s.width() * 0.5, s.height() * 0.58);
                        p.drawPath(hook);
                        p.setPen(Qt::NoPen);
                        p.setBrush(ink);
                        p.drawEllipse(QPointF(s.width() * 0.5, s.height() * 0.68), s.width() * 0.05,
                                      s.width() * 0.05);
                    }};
    // Light blue at the top blends into white by 30 per cent of the height; the rest is plain
    // white.
    r["wizard_bkg_h"] = {QSize(620, 410), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                             QLinearGradient g(0, 0, 0, s.height());
                             g.setColorAt(0, QColor(0xe8, 0xf3, 0xfd));
                             g.setColorAt(0.3, Qt::white);
                             p.fillRect(QRectF(QPointF(0, 0), s), g);
                         }};
    // The numbered steps of the permission pages.
    const char *numbers[] = {"number_one", "number_two", "number_three"};
    for (int i = 0; i < 3; ++i) {
        // Each lambda captures i by value, so each badge draws its own numeral: 0 gives a one, 1 a
        // two and 2 a three.
        r[numbers[i]] = {QSize(28, 28), false, [i](QPainter &p, const QSizeF &s, const QColor &) {
                             roundBadge(p, s, QColor(0x00, 0x86, 0xe6));
                             // The step's numeral in white strokes: no font
                             // needed to draw it.
                             p.setPen(strokePen(Qt::white, s.width() * 0.08));
                             p.setBrush(Qt::NoBrush);
                             const qreal w = s.width();
                             const qreal h = s.height();
                             QPainterPath digit;
                             if (i == 0) {
                                 // The one: a short flag up to the top of a vertical stem.
                                 digit.moveTo(w * 0.42, h * 0.37);
                                 digit.lineTo(w * 0.53, h * 0.3);
                                 digit.lineTo(w * 0.53, h * 0.7);
                             } else if (i == 1) {
                                 // The two: an arc over the top, then a diagonal to the bottom
                                 // left and a base line.
                                 digit.arcMoveTo(QRectF(w * 0.38, h * 0.3, w * 0.24, h * 0.2), 160);
                                 digit.arcTo(QRectF(w * 0.38, h * 0.3, w * 0.24, h * 0.2), 160,
                                             -190);
                                 digit.lineTo(w * 0.38, h * 0.7);
                                 digit.lineTo(w * 0.63, h * 0.7);
                             } else {
                                 const QRectF top(w * 0.39, h * 0.3, w * 0.22, h * 0.2);
                                 const QRectF bottom(w * 0.38, h * 0.5, w * 0.24, h * 0.2);
                                 // The three: two stacked arcs, with arcMoveTo starting the second
                                 // without a line joining them.
                                 digit.arcMoveTo(top, 150);
                                 digit.arcTo(top, 150, -240);
                                 digit.arcMoveTo(bottom, 90);
                                 digit.arcTo(bottom, 90, -270);
                             }
                             p.drawPath(digit);
                         }};
    }
    // The padlock of "Click the lock to unlock".
    r["icn_lock"] = {QSize(14, 14), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                         const qreal w = s.width();
                         const qreal h = s.height();
                         p.setPen(strokePen(QColor(0x50, 0x5a, 0x64), w * 0.11));
                         p.setBrush(Qt::NoBrush);
                         QPainterPath shackle;
                         // The shackle goes up the left side. arcTo draws a line to the arc's
                         // start at 180 degrees, sweeps clockwise over the top to the right side,
                         // and the path then goes down.
                         shackle.moveTo(w * 0.3, h * 0.48);
                         shackle.lineTo(w * 0.3, h * 0.32);
                         shackle.arcTo(QRectF(w * 0.3, h * 0.1, w * 0.4, h * 0.4), 180, -180);
                         shackle.lineTo(w * 0.7, h * 0.48);
                         p.drawPath(shackle);
                         p.setPen(Qt::NoPen);
                         // The body is drawn after the shackle and starts at 46 per cent of the
                         // height, so it covers the shackle's lower ends.
                         p.setBrush(QColor(0xd9, 0x9a, 0x1e));
                         p.drawRoundedRect(QRectF(w * 0.16, h * 0.46, w * 0.68, h * 0.46), w * 0.08,
                                           w * 0.08);
                     }};
    // The permission pages' illustrations: a settings window with the pane's
    // list and the switch to turn on, in the look of the macOS generation.
    const struct {
        const char *name;
        QColor accent;
        bool sidebar;
    } panes[] = {{"permission_fda", QColor(0x00, 0x86, 0xe6), false},
                 {"permission_fda_13", QColor(0x00, 0x96, 0x6d), true},
                 {"permission_kext", QColor(0x00, 0x86, 0xe6), false},
                 {"permission_kext_13", QColor(0x00, 0x96, 0x6d), true},
                 {"permission_reduced_security", QColor(0xe6, 0x7e, 0x22), false}};
    for (const auto &pane : panes) {
        const QColor accent = pane.accent;
        const bool sidebar = pane.sidebar;
        // Each 340 by 300 design is 1360 by 1200 pixels, and the offsets below are fixed pixels,
        // so they fit that size only.
        r[pane.name] = {QSize(340, 300), false,
                        [accent, sidebar](QPainter &p, const QSizeF &s, const QColor &) {
                            const QRectF frame = QRectF(QPointF(0, 0), s).adjusted(8, 8, -8, -8);
                            p.setPen(QPen(QColor(0xc0, 0xc4, 0xca), 4));
                            p.setBrush(QColor(0xf5, 0xf6, 0xf8));
                            p.drawRoundedRect(frame, 24, 24);
                            p.setPen(Qt::NoPen);
                            p.setBrush(QColor(0xdd, 0xe0, 0xe4));
                            // A divider under the title bar, 60 pixels below the frame's top.
                            p.drawRect(QRectF(frame.left(), frame.top() + 60, frame.width(), 4));
                            // With a sidebar, the rows start 30 per cent across the frame, about
                            // 403 pixels of its 1344-pixel width; without one, they start 30
                            // pixels in.
                            const qreal left = frame.left() + (sidebar ? frame.width() * 0.3 : 30);
                            if (sidebar) {
                                p.drawRect(QRectF(frame.left(), frame.top() + 64,
                                                  frame.width() * 0.3 - 10, frame.height() - 64));
                            }
                            for (int row = 0; row < 4; ++row) {
                                // Rows sit 110, 230, 350 and 470 pixels below the frame's top,
                                // which is 118 to 478 in the image.
                                const qreal y = frame.top() + 110 + row * 120;
                                p.setBrush(QColor(0xc0, 0xc4, 0xca));
                                p.drawRoundedRect(QRectF(left + 20, y, frame.right() - left - 200, 40),
                                                  12, 12);
                                // Only the second row's switch takes the accent colour, with its
                                // knob on the right at right minus 80. The others are grey, with
                                // the knob on the left at right minus 120.
                                p.setBrush(row == 1 ? accent : QColor(0xdd, 0xe0, 0xe4));
                                p.drawRoundedRect(QRectF(frame.right() - 150, y - 10, 100, 60), 30, 30);
                                p.setBrush(Qt::white);
                                p.drawEllipse(QPointF(row == 1 ? frame.right() - 80 : frame.right() - 120,
                                                      y + 20),
                                              24, 24);
                            }
                        }};
    }
    r["permission_qrcode"] = {QSize(64, 64), false, [](QPainter &p, const QSizeF &s, const QColor &) {
                                  p.fillRect(QRectF(QPointF(0, 0), s), Qt::white);
                                  // A 21 by 21 grid of black cells on white, each cell a 21st of
                                  // the width.
                                  const int cells = 21;
                                  const qreal cell = s.width() / cells;
                                  p.setPen(Qt::NoPen);
                                  p.setBrush(Qt::black);
                                  for (int y = 0; y < cells; ++y) {
                                      for (int x = 0; x < cells; ++x) {
                                          // Cells in three 7 by 7 corner regions (top left, top
                                          // right, bottom left) are on when their row or column is
                                          // a multiple of 6, or when both x mod 7 and y mod 7 fall
                                          // between 2 and 4. So (0, 3) and (3, 3) are on, and (1,
                                          // 3) is off.
                                          const bool finder = ((x < 7 || x > 13) && y < 7) ||
                                                              (x < 7 && y > 13);
                                          // Other cells are on when (7x + 13y) mod 5 is below 2,
                                          // which gives the same pattern on every run: (10, 10)
                                          // gives 0 and is on, while (8, 9) gives 3 and is off.
                                          const bool on = finder ? (x % 6 == 0 || y % 6 == 0 ||
                                                                    (x % 7 > 1 && x % 7 < 5 &&
                                                                     y % 7 > 1 && y % 7 < 5))
                                                                 : ((x * 7 + y * 13) % 5 < 2);
                                          if (on) {
                                              p.drawRect(QRectF(x * cell, y * cell, cell, cell));
                                          }
                                      }
                                  }
                              }};
    return r;
}

bool drawOne(const QString &folder, const QString &file, const Recipe &recipe, const QColor &ink) {
    const QSize size = recipe.design * kScale;
    // Premultiplied ARGB filled with transparency, so anything a recipe leaves unpainted is clear
    // in the PNG.
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        // The painter lives in its own block, so painting ends when it is destroyed, before the
        // image is saved.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        recipe.draw(painter, QSizeF(size), ink);
    }
    // The file path is "<folder>/<name>.png", where the name already carries the state suffix.
    const QString path = folder + QLatin1Char('/') + file + QStringLiteral(".png");
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

// Exits with 2 for wrong usage. It exits with 1 for any failure to read or parse the catalogue,
// create the folder, find a recipe or write a file, and with 0 when every name was drawn.
int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <images.json> <output folder>\n", argv[0]);
        return 2;
    }
    QFile catalogueFile(QString::fromLocal8Bit(argv[1]));
    if (!catalogueFile.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    QJsonParseError error{};
    const QJsonObject catalogue = QJsonDocument::fromJson(catalogueFile.readAll(), &error).object();
    if (error.error != QJsonParseError::NoError) {
        std::fprintf(stderr, "%s: %s\n", argv[1], qPrintable(error.errorString()));
        return 1;
    }
    const QString folder = QString::fromLocal8Bit(argv[2]);
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "cannot create %s\n", argv[2]);
        return 1;
    }

    const QMap<QString, Recipe> all = recipes();
    QStringList names;
    // A missing key adds no names, and a value that is not a string becomes an empty name, which
    // has no recipe.
    for (const QJsonValue &v : catalogue.value(QStringLiteral("images")).toArray()) {
        names << v.toString();
    }
    // Spaces are removed from these entries, so "icon _tray" becomes "icon_tray".
    for (const QJsonValue &v : catalogue.value(QStringLiteral("tmp_images")).toArray()) {
        names << v.toString().remove(QLatin1Char(' '));
    }
    for (const QString &name : names) {
        const auto it = all.constFind(name);
        // Drawing stops at the first unknown name, after the files of the names before it have
        // been written.
        if (it == all.constEnd()) {
            std::fprintf(stderr, "no artwork recipe for \"%s\"\n", qPrintable(name));
            return 1;
        }
        // A stateful recipe gives four files: "bt_next" gives bt_next.png, bt_next_hover.png,
        // bt_next_click.png and bt_next_disable.png, each 48 by 48. Other recipes give only the
        // first.
        for (const State &state : kStates) {
            if (!drawOne(folder, name + QLatin1String(state.suffix), *it, state.ink)) {
                return 1;
            }
            if (!it->stateful) {
                break;
            }
        }
    }
    return 0;
}
