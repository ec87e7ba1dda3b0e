// Draws the windows' pictures into the PNG files of this folder, which are
// the sources the build embeds. Run it by hand after changing a drawing:
//   cmake --build build --target tessaline_draw_pictures &&
//   build/vpn/client/cmd/tessaline/ui/pictures/tessaline_draw_pictures <this folder>
// then look at every picture before committing it.
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <QImage>
#include <QPainter>
#include <QPainterPath>

namespace {

using drawing = std::function<void(QPainter&)>;

bool save(const std::string& dir, const char* name, int w, int h, const drawing& draw) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  // A new QImage has undefined pixels, so it is cleared before anything is drawn.
  img.fill(Qt::transparent);
  {
    // The inner block ends the painter before the image is saved, so that all drawing has reached
    // the pixels.
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    draw(p);
  }
  std::string path = dir + "/" + name + ".png";
  bool ok = img.save(QString::fromStdString(path), "PNG");
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.c_str());
  return ok;
}

// The power symbol: a ring open at the top with a bar through the gap.
void powerSymbol(QPainter& p, QPointF c, double r, double width, QColor colour) {
  QPen pen(colour, width, Qt::SolidLine, Qt::RoundCap);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  // The arc starts at 125 degrees and sweeps 290 to 415, which is 55 again; that leaves a gap of
  // 70 degrees centred on the top.
  QRectF ring(c.x() - r, c.y() - r, 2 * r, 2 * r);
  // Qt counts angles from three o'clock, counter-clockwise, in 1/16 degrees.
  p.drawArc(ring, 125 * 16, 290 * 16);
  // With r 44 the bar runs from 53.7 above the centre to 7.9 above it, so it sticks out past the
  // top of the ring.
  p.drawLine(QPointF(c.x(), c.y() - r * 1.22), QPointF(c.x(), c.y() - r * 0.18));
}

// Up to the inner radius the colour keeps alpha 150, then it fades to nothing at the outer one.
// The gradient's stop is a fraction of the outer radius: 92 of 126 is 0.73.
void glow(QPainter& p, QPointF c, double inner, double outer, QColor colour) {
  QRadialGradient g(c, outer);
  QColor a = colour;
  a.setAlpha(150);
  QColor z = colour;
  z.setAlpha(0);
  g.setColorAt(inner / outer, a);
  g.setColorAt(1.0, z);
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawEllipse(c, outer, outer);
}

// The colour is captured by value because the drawing runs after this function has returned. The
// disc of radius 96 covers the start of the fade at 92, so no ring shows between them, and the
// outer radius of 126 stays inside the 256-pixel picture.
drawing filledPower(QColor colour) {
  return [colour](QPainter& p) {
    QPointF c(128, 128);
    glow(p, c, 92, 126, colour);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(c, 96, 96);
    // The bar reaches 1.22 r above the symbol's centre and the ring only r below it, so the centre
    // is set 8 lower than the disc's.
    powerSymbol(p, c + QPointF(0, 8), 44, 16, Qt::white);
  };
}

void powerOff(QPainter& p) {
  QColor grey(0x7D, 0x87, 0x96);
  QPointF c(128, 128);
  p.setPen(QPen(grey, 8));
  p.setBrush(Qt::NoBrush);
  p.drawEllipse(c, 96, 96);
  powerSymbol(p, c + QPointF(0, 8), 44, 14, grey);
}

// The darkest channel is 0x1E, or 30, far below the 150 that headerBitmap asks for, so the tile
// vanishes there and only the white symbol on it is left.
void tile(QPainter& p, QRectF r) {
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x1E, 0x29, 0x3B));
  p.drawRoundedRect(r, 72, 72);
}

void person(QPainter& p, QPointF c, double s) {
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(c.x(), c.y() - 0.42 * s), 0.30 * s, 0.30 * s);
  QPainterPath body;
  QRectF shoulders(c.x() - 0.62 * s, c.y() + 0.02 * s, 1.24 * s, 1.0 * s);
  body.moveTo(shoulders.left(), c.y() + 0.62 * s);
  // A sweep of -180 from the left end goes clockwise over the top, which gives the rounded
  // shoulders; a positive one would take the lower half.
  body.arcTo(shoulders, 180, -180);
  body.closeSubpath();
  p.drawPath(body);
}

// The person stands in the left 384 pixels of a tile 1092 wide. Once headerBitmap has removed the
// tile, cropping cuts the empty rest away.
void account(QPainter& p) {
  tile(p, QRectF(0, 0, 1092, 384));
  person(p, QPointF(192, 186), 150);
}

void support(QPainter& p) {
  tile(p, QRectF(0, 0, 384, 384));
  QPointF c(192, 200);
  p.setPen(QPen(Qt::white, 26, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // The headband's ends lie 110 to each side of the centre, inside the ear pads drawn next, which
  // span 76 to 132.
  p.drawArc(QRectF(c.x() - 110, c.y() - 120, 220, 220), 0, 180 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawRoundedRect(QRectF(c.x() - 132, c.y() - 20, 56, 96), 20, 20);
  p.drawRoundedRect(QRectF(c.x() + 76, c.y() - 20, 56, 96), 20, 20);
  p.setPen(QPen(Qt::white, 16, Qt::SolidLine, Qt::RoundCap));
  p.setBrush(Qt::NoBrush);
  // The arc leads from the lower left to just past the bottom, about (18, 119) from the centre,
  // where the ellipse at (10, 116) covers its end.
  p.drawArc(QRectF(c.x() - 104, c.y() - 30, 208, 150), 220 * 16, 60 * 16);
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  p.drawEllipse(QPointF(c.x() + 10, c.y() + 116), 16, 12);
}

// Builds one closed outline, tooth by tooth: up the flank, across the tip, down the other flank,
// then along the inner circle to the next tooth. The hole is subtracted from the path and not
// painted over, so whatever lies below shows through.
void gear(QPainter& p, QPointF c, double outer, double inner, double hole, int teeth,
          QColor colour) {
  QPainterPath path;
  for (int i = 0; i < teeth; ++i) {
    double a = 2 * M_PI * i / teeth;
    // Half the width of a tooth's tip as an angle; the foot is 1.3 times wider. With 8 teeth that
    // is 12.4 and 16.1 degrees, which leaves a valley of 12.8 degrees in each step of 45.
    double half = M_PI / teeth * 0.55;
    auto at = [&](double ang, double r) {
      return QPointF(c.x() + r * std::cos(ang), c.y() + r * std::sin(ang));
    };
    if (i == 0) path.moveTo(at(a - half * 1.3, inner));
    path.lineTo(at(a - half, outer));
    path.lineTo(at(a + half, outer));
    path.lineTo(at(a + half * 1.3, inner));
    // Here angles grow clockwise, as y points down, but arcTo counts counter-clockwise in degrees;
    // hence the minus signs on the start and the sweep.
    double next = 2 * M_PI * (i + 1) / teeth;
    path.arcTo(QRectF(c.x() - inner, c.y() - inner, 2 * inner, 2 * inner),
               -(a + half * 1.3) * 180 / M_PI,
               -((next - half * 1.3) - (a + half * 1.3)) * 180 / M_PI);
  }
  path.closeSubpath();
  QPainterPath h;
  h.addEllipse(c, hole, hole);
  p.setPen(Qt::NoPen);
  p.setBrush(colour);
  p.drawPath(path.subtracted(h));
}

void settings(QPainter& p) {
  tile(p, QRectF(0, 0, 384, 384));
  gear(p, QPointF(192, 192), 130, 100, 46, 8, Qt::white);
}

// Drawn in black because monochromeHeaderBitmap uses only the alpha and puts in its own colour.
void speedometer(QPainter& p) {
  QPointF c(256, 300);
  double r = 190;
  for (int i = 0; i < 7; ++i) {
    // Each of the seven segments gets 25.7 degrees and fills 17.7, so 8 stay free between
    // neighbours. At radius 190 that is about 27 pixels, which round caps on a pen 44 wide would
    // close; hence the flat ones.
    double start = 180 - i * (180.0 / 7) - 3;
    double span = -(180.0 / 7 - 8);
    p.setPen(QPen(Qt::black, 44, Qt::SolidLine, Qt::FlatCap));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r), static_cast<int>(start * 16),
              static_cast<int>(span * 16));
  }
  p.setPen(QPen(Qt::black, 30, Qt::SolidLine, Qt::RoundCap));
  // With y pointing down, a negative angle turns the needle up and to the right.
  double a = -50 * M_PI / 180;
  p.drawLine(c, QPointF(c.x() + 150 * std::cos(a), c.y() + 150 * std::sin(a)));
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::black);
  p.drawEllipse(c, 34, 34);
  p.drawRoundedRect(QRectF(60, 384, 392, 34), 17, 17);
}

void windowsLogo(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  // The four squares and their gap are centred: 30 to 122 and 134 to 226 in both directions.
  double s = 92, gap = 12, x = 128 - s - gap / 2, y = 128 - s - gap / 2;
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) p.drawRect(QRectF(x + i * (s + gap), y + j * (s + gap), s, s));
  }
}

void android(QPainter& p) {
  QColor body = Qt::white;
  p.setPen(Qt::NoPen);
  p.setBrush(body);
  QPainterPath head;
  head.moveTo(58, 112);
  // The rectangle's middle is at y 112, where the path starts, so the arc gives a half dome with a
  // flat lower edge. The eyes are cut out of it and stay transparent.
  head.arcTo(QRectF(58, 44, 140, 136), 180, -180);
  head.closeSubpath();
  QPainterPath eyes;
  eyes.addEllipse(QPointF(98, 86), 9, 9);
  eyes.addEllipse(QPointF(158, 86), 9, 9);
  p.drawPath(head.subtracted(eyes));
  p.setPen(QPen(body, 8, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(88, 56), QPointF(74, 34));
  p.drawLine(QPointF(168, 56), QPointF(182, 34));
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(58, 120, 140, 96), 16, 16);
  p.drawRoundedRect(QRectF(26, 120, 26, 74), 13, 13);
  p.drawRoundedRect(QRectF(204, 120, 26, 74), 13, 13);
  p.drawRoundedRect(QRectF(84, 200, 26, 44), 13, 13);
  p.drawRoundedRect(QRectF(146, 200, 26, 44), 13, 13);
}

void penguin(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  QPainterPath body, head;
  body.addEllipse(QRectF(70, 72, 116, 156));
  head.addEllipse(QRectF(88, 20, 80, 84));
  p.drawPath(body.united(head));
  // Eyes and beak in grey: the symbol's darker parts keep their colour.
  p.setBrush(QColor(0x6B, 0x72, 0x80));
  p.drawEllipse(QPointF(114, 58), 8, 10);
  p.drawEllipse(QPointF(142, 58), 8, 10);
  QPainterPath beak;
  beak.moveTo(114, 76);
  beak.lineTo(142, 76);
  beak.lineTo(128, 92);
  beak.closeSubpath();
  p.drawPath(beak);
  p.setBrush(Qt::white);
  p.drawEllipse(QRectF(56, 214, 62, 26));
  p.drawEllipse(QRectF(138, 214, 62, 26));
  p.drawEllipse(QRectF(46, 110, 34, 84));
  p.drawEllipse(QRectF(176, 110, 34, 84));
}

void apple(QPainter& p) {
  p.setPen(Qt::NoPen);
  p.setBrush(Qt::white);
  QPainterPath left, right, top;
  left.addEllipse(QRectF(44, 78, 100, 158));
  right.addEllipse(QRectF(112, 78, 100, 158));
  top.addEllipse(QRectF(70, 70, 116, 80));
  QPainterPath fruit = left.united(right).united(top);
  QPainterPath bite;
  // The circle reaches left to x 188 while the fruit ends at 212, so the bite is 24 deep.
  bite.addEllipse(QPointF(222, 140), 34, 34);
  QPainterPath notch;
  notch.addEllipse(QPointF(128, 70), 16, 12);
  p.drawPath(fruit.subtracted(bite).subtracted(notch));
  QPainterPath leaf;
  leaf.moveTo(130, 62);
  leaf.cubicTo(130, 28, 156, 12, 176, 12);
  leaf.cubicTo(176, 44, 152, 62, 130, 62);
  p.drawPath(leaf);
}

void smartphone(QPainter& p) {
  p.setPen(QPen(Qt::white, 16));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(70, 22, 116, 212), 22, 22);
  p.setPen(QPen(Qt::white, 10, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(110, 204), QPointF(146, 204));
  p.drawLine(QPointF(116, 46), QPointF(140, 46));
}

}  // namespace

// Returns 2 for wrong arguments and 1 if at least one picture could not be written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <pictures folder>\n", argv[0]);
    return 2;
  }
  std::string dir = argv[1];
  bool ok = true;
  // &= calls save even when ok is already false, so one failure does not keep the later pictures
  // from being written. Each size has to fit the fixed coordinates in its drawing.
  ok &= save(dir, "power_off", 256, 256, powerOff);
  ok &= save(dir, "power_waiting", 256, 256, filledPower(QColor(0xE5, 0xA8, 0x24)));
  ok &= save(dir, "power_on", 256, 256, filledPower(QColor(0x16, 0xA3, 0x4A)));
  ok &= save(dir, "power_failed", 256, 256, filledPower(QColor(0xDC, 0x26, 0x26)));
  ok &= save(dir, "header_account", 1092, 384, account);
  ok &= save(dir, "header_support", 384, 384, support);
  ok &= save(dir, "header_settings", 384, 384, settings);
  ok &= save(dir, "header_speedtest", 512, 512, speedometer);
  ok &= save(dir, "device_windows", 256, 256, windowsLogo);
  ok &= save(dir, "device_android", 256, 256, android);
  ok &= save(dir, "device_linux", 256, 256, penguin);
  ok &= save(dir, "device_apple", 256, 256, apple);
  ok &= save(dir, "device_mobile", 256, 256, smartphone);
  return ok ? 0 : 1;
}
