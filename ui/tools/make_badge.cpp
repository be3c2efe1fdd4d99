// Draws the statistics window's 88 x 32 badge and writes it as a 256-colour PNG:
//   make_badge resources/badge.png
// Run it offscreen (QT_QPA_PLATFORM=offscreen) when the picture is to change.

#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <cstdio>

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_badge OUT.png\n");
        return 2;
    }
    QImage img(88, 32, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 0, 32);
    sky.setColorAt(0, QColor(40, 70, 120));
    sky.setColorAt(1, QColor(12, 24, 48));
    p.fillRect(img.rect(), sky);
    // A quarry face: stepped benches of stone.
    const QColor stone[] = {QColor(150, 120, 90), QColor(120, 95, 70), QColor(95, 75, 55)};
    for (int i = 0; i < 3; ++i)
        p.fillRect(0, 20 + i * 4, 30 - i * 8, 32, stone[i]);
    // A gem being lifted out of it.
    const QPointF gem[] = {{14, 8}, {20, 4}, {26, 8}, {20, 16}};
    p.setBrush(QColor(90, 220, 200));
    p.setPen(QPen(QColor(230, 255, 250), 1));
    p.drawPolygon(gem, 4);
    QFont f(QStringLiteral("Sans Serif"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(12);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(245, 230, 170));
    p.drawText(QRect(30, 2, 58, 18), Qt::AlignCenter, QStringLiteral("Quarry"));
    p.setPen(QColor(200, 220, 255));
    f.setPixelSize(10);
    f.setBold(false);
    p.setFont(f);
    p.drawText(QRect(30, 17, 58, 13), Qt::AlignCenter, QStringLiteral("bin 1.4"));
    p.setPen(QPen(QColor(200, 200, 200), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(QRectF(0.5, 0.5, 87, 31));
    p.end();
    const QImage indexed = img.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither);
    return indexed.save(QString::fromLocal8Bit(argv[1]), "PNG") ? 0 : 1;
}
