// Converts the program's icon to the PNG that desktop menus show:
//   ico_to_png MAINICON.ico quarrybin.png

#include <QCoreApplication>
#include <QImage>
#include <QImageReader>
#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: ico_to_png IN.ico OUT.png\n");
        return 2;
    }
    QImageReader reader(QString::fromLocal8Bit(argv[1]));
    const QImage icon = reader.read();
    if (icon.isNull()) {
        std::fprintf(stderr, "ico_to_png: %s: %s\n", argv[1], qPrintable(reader.errorString()));
        return 1;
    }
    return icon.save(QString::fromLocal8Bit(argv[2]), "PNG") ? 0 : 1;
}
