#include "ui/MessedgForm.h"

#include "engine/media_type.h"
#include "engine/scan_state.h"
#include "ui/ui_fonts.h"

#include <QGroupBox>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <algorithm>
#include <string>

namespace quarrybin::ui {
namespace {

struct row_layout {
    int top;
    const char* name_label;
    const char* value_label;
    media_type kind;
};

// Screen order, which is not media_type order: ANI comes before AVI.
constexpr std::array<row_layout, 12> row_layouts{{
    {48, "Label1", "Label8", media_type::jpeg},
    {71, "Label2", "Label9", media_type::gif},
    {93, "Label3", "Label10", media_type::png},
    {116, "Label4", "Label11", media_type::bmp},
    {139, "Label5", "Label12", media_type::ani},
    {161, "Label6", "Label13", media_type::avi},
    {184, "Label7", "Label14", media_type::flic},
    {208, "Label16", "Label15", media_type::tga},
    {232, "Label18", "Label17", media_type::wav},
    {256, "Label25", "Label26", media_type::swf},
    {280, "Label28", "Label27", media_type::icon},
    {304, "Label31", "Label32", media_type::mpeg},
}};

const QString rule = QString(35, QLatin1Char('_'));

QLabel* text_label(QWidget* parent, const char* name, int x, int y, int pixels) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setFont(window_font(pixels));
    l->move(x, y);
    return l;
}

void set_text(QLabel* l, const QString& text) {
    l->setText(text);
    l->adjustSize();
}

} // namespace

TMessedgForm_f::TMessedgForm_f(const scan_state& state, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("MessedgForm_f"));
    setWindowTitle(QStringLiteral("Info"));
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(window_font(11));
    resize(225, 425);
    move(413, 64);

    GroupBox1 = new QGroupBox(this);
    GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
    GroupBox1->setGeometry(0, 0, 225, 425);

    Label20 = text_label(GroupBox1, "Label20", 24, 16, 13);
    set_text(Label20, QStringLiteral("Total files:"));
    Label19 = text_label(GroupBox1, "Label19", 128, 16, 13);
    Label22 = text_label(GroupBox1, "Label22", 8, 32, 11);
    Label22->setText(rule);
    // 210 wide as drawn, wider where the font's underscores need it.
    Label22->resize(std::max(210, Label22->sizeHint().width()), 13);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        rows[i].name = text_label(GroupBox1, row_layouts[i].name_label, 32, row_layouts[i].top, 13);
        rows[i].value =
            text_label(GroupBox1, row_layouts[i].value_label, 132, row_layouts[i].top, 13);
    }
    rows.back().name->hide();
    rows.back().value->hide();
    Label21 = text_label(GroupBox1, "Label21", 8, 312, 11);
    Label21->setText(rule);
    Label21->resize(std::max(210, Label21->sizeHint().width()), 13);

    AnimatedImage1 = new QLabel(GroupBox1);
    AnimatedImage1->setObjectName(QStringLiteral("AnimatedImage1"));
    AnimatedImage1->setGeometry(64, 344, 88, 32);
    AnimatedImage1->setPixmap(QPixmap(QStringLiteral(":/ui/badge.png")));

    Button1 = new QPushButton(QStringLiteral("Ok"), this);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(72, 384, 75, 25);
    Button1->raise();
    connect(Button1, &QPushButton::clicked, this, &TMessedgForm_f::Button1Click);

    FormCreate(state);
}

void TMessedgForm_f::FormCreate(const scan_state& state) {
    set_text(Label19, QString::fromStdString(std::to_string(state.total_files)));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        set_text(rows[i].name,
                 QString::fromLatin1(
                     info_of(row_layouts[i].kind).stats_label.data(),
                     static_cast<qsizetype>(info_of(row_layouts[i].kind).stats_label.size())));
        set_text(rows[i].value,
                 QString::fromStdString(std::to_string(state.found_of(row_layouts[i].kind))));
    }
}

void TMessedgForm_f::Button1Click() {
    accept();
}

} // namespace quarrybin::ui
