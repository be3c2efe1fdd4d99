#include "ui/rip.h"

#include "engine/carver.h"
#include "engine/scan_pool.h"
#include "engine/scan_state.h"
#include "input/icon_harvester.h"
#include "input/run_driver.h"
#include "ui/MessedgForm.h"
#include "ui/main_opendialog.h"
#include "ui/presenter.h"
#include "ui/ui_fonts.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTextBlock>
#include <QThread>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sys/stat.h>

namespace quarrybin::ui {
namespace {

QString qstr(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

template <typename W> W* place(W* w, const char* name, int x, int y, int width, int height) {
    w->setObjectName(QString::fromLatin1(name));
    w->setGeometry(x, y, width, height);
    return w;
}

QLabel* auto_label(QWidget* parent, const char* name, int x, int y, const QString& text) {
    auto* l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    l->move(x, y);
    set_auto_text(l, text);
    return l;
}

struct box_place {
    media_type kind;
    int x, y;
};
// The classic kinds in two columns of "Files to extract", as drawn.
constexpr std::array<box_place, classic_type_count> classic_places{{
    {media_type::jpeg, 24, 24},
    {media_type::gif, 24, 48},
    {media_type::png, 24, 72},
    {media_type::bmp, 24, 96},
    {media_type::avi, 24, 120},
    {media_type::ani, 24, 144},
    {media_type::flic, 120, 24},
    {media_type::tga, 120, 48},
    {media_type::wav, 120, 72},
    {media_type::swf, 120, 96},
    {media_type::icon, 120, 120},
    {media_type::mpeg, 120, 144},
}};

constexpr bool places_every_classic_kind_once() {
    std::array<media_type, classic_type_count> kinds{};
    for (std::size_t i = 0; i < classic_type_count; ++i)
        kinds[i] = classic_places[i].kind;
    return lists_every_kind_once(kinds, classic_type_count);
}
static_assert(places_every_classic_kind_once(), "every classic kind has its check box");

// The extended profile's own kinds in one column of "More kinds", in table order, 24 pixels
// apart as the others while six fit, closer when there are more.
constexpr int more_kinds_step = std::min<int>(
    24, 120 / std::max<int>(1, static_cast<int>(media_type_count - classic_type_count - 1)));
constexpr std::array<box_place, media_type_count> box_places = [] {
    std::array<box_place, media_type_count> places{};
    for (std::size_t i = 0; i < classic_type_count; ++i)
        places[i] = classic_places[i];
    for (std::size_t i = classic_type_count; i < media_type_count; ++i)
        places[i] = {media_table[i].type, 8,
                     24 + more_kinds_step * static_cast<int>(i - classic_type_count)};
    return places;
}();

// Ends the process at once. Every item file and every settings value has reached the disk
// when this runs; _Exit skips the static destructors, which would otherwise tear Qt's globals
// down under a QApplication that is still alive.
void end_now(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// The one local path of a drag, or empty: several items, or anything but a local file, are
// no input.
QString dragged_path(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) return {};
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
    return urls.front().toLocalFile();
}

// Grows a check box to its caption: to the right up to `right`, and when that is not enough,
// to the left down to `left` (both inclusive pixel columns of the parent).
void fit_box(QCheckBox* box, int left, int right) {
    const int need = box->sizeHint().width();
    if (need <= box->width()) return;
    QRect g = box->geometry();
    g.setRight(std::min(g.left() + need - 1, right));
    if (g.width() < need) g.setLeft(std::max(g.right() - need + 1, left));
    box->setGeometry(g);
}

} // namespace

void set_auto_text(QLabel* label, const QString& text) {
    label->setText(text);
    label->adjustSize();
}

void set_fitted_text(QLabel* label, const QString& text, int room) {
    const QString shown = label->fontMetrics().elidedText(text, Qt::ElideMiddle, room);
    set_auto_text(label, shown);
    label->setToolTip(shown == text ? QString() : text);
}

tmainform::tmainform(scan_state& state, presenter& shows, QWidget* parent)
    : QWidget(parent), settings_at(user_settings_location()), end_process(end_now), state_(state),
      shows_(shows) {
    setObjectName(QStringLiteral("mainform"));
    setWindowTitle(QStringLiteral("Quarrybin"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFont(window_font(11));
    setFixedSize(385, 361);

    PageControl1 = place(new QTabWidget(this), "PageControl1", 0, 0, 385, 361);
    TabSheet1 = new QWidget;
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    TabSheet2 = new QWidget;
    TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    TabSheet3 = new QWidget;
    TabSheet3->setObjectName(QStringLiteral("TabSheet3"));
    PageControl1->addTab(TabSheet1, QStringLiteral("&Main"));
    PageControl1->addTab(TabSheet2, QStringLiteral("S&etup"));
    PageControl1->addTab(TabSheet3, QStringLiteral("&About"));
    build_main_page();
    build_setup_page();
    build_about_page();
    fit_captions();
    PageControl1->setCurrentIndex(0);

    setAcceptDrops(true);

    setTabOrder(PageControl1, in_button);
    setTabOrder(in_button, out_button);
    setTabOrder(out_button, riper);
    setTabOrder(riper, open_out_button);
    setTabOrder(open_out_button, Button1);
    setTabOrder(Button1, Memo1);
    QWidget* previous = Memo1;
    for (QCheckBox* box : type_boxes) {
        setTabOrder(previous, box);
        previous = box;
    }
    setTabOrder(previous, graf_othet);
    setTabOrder(graf_othet, report);
    setTabOrder(report, file_othet);
    setTabOrder(file_othet, extended_box);
    setTabOrder(extended_box, min_size_edit);
    setTabOrder(min_size_edit, max_size_edit);

    engine_ = std::make_unique<carver>(state_, *this);
    // Stop ends a run as the command line's signals do: whole items kept, the one being
    // written removed.
    engine_->set_stop_flag(&stop_);
    icons_ = std::make_unique<icon_harvester>(*engine_, *this);
    driver_ = std::make_unique<run_driver>(*engine_, *this, icons_.get());
}

tmainform::~tmainform() = default;

void tmainform::build_main_page() {
    GroupBox1 =
        place(new QGroupBox(QStringLiteral("Input file"), TabSheet1), "GroupBox1", 8, 16, 361, 41);
    GroupBox1->setFont(window_font(11, true));
    GroupBox1->setCursor(Qt::PointingHandCursor);
    file_in_namelabel = auto_label(GroupBox1, "file_in_namelabel", 16, 16, QString());
    file_in_namelabel->setFont(window_font(11));
    // The keyboard's way to the choosers, at the right end of their boxes.
    in_button = place(new QPushButton(QStringLiteral("&Input..."), GroupBox1), "in_button", 278, 12,
                      75, 23);
    in_button->setFont(window_font(11));
    connect(in_button, &QPushButton::clicked, this, &tmainform::Open1Click);

    GroupBox2 =
        place(new QGroupBox(QStringLiteral("Output dir"), TabSheet1), "GroupBox2", 8, 72, 361, 41);
    GroupBox2->setFont(window_font(11, true));
    GroupBox2->setCursor(Qt::PointingHandCursor);
    file_out_namelabel = auto_label(GroupBox2, "file_out_namelabel", 16, 16, QString());
    file_out_namelabel->setFont(window_font(11));
    file_out_namelabel->setCursor(Qt::PointingHandCursor);
    out_button = place(new QPushButton(QStringLiteral("&Output..."), GroupBox2), "out_button", 278,
                       12, 75, 23);
    out_button->setFont(window_font(11));
    connect(out_button, &QPushButton::clicked, this, &tmainform::Save1Click);

    for (QObject* o : {static_cast<QObject*>(GroupBox1), static_cast<QObject*>(file_in_namelabel),
                       static_cast<QObject*>(GroupBox2), static_cast<QObject*>(file_out_namelabel)})
        o->installEventFilter(this);

    Label1 = auto_label(TabSheet1, "Label1", 8, 120, QString());
    ProgressBar1 = place(new QProgressBar(TabSheet1), "ProgressBar1", 8, 136, 361, 16);
    ProgressBar1->setRange(0, 100);
    ProgressBar1->setValue(0);
    ProgressBar1->setTextVisible(false);

    // Start and Exit moved apart to make room for the output folder's button between them.
    riper = place(new QPushButton(QStringLiteral("&Start"), TabSheet1), "riper", 24, 168, 75, 25);
    connect(riper, &QPushButton::clicked, this, &tmainform::riperClick);
    open_out_button = place(new QPushButton(QStringLiteral("Open output &folder"), TabSheet1),
                            "open_out_button", 123, 168, 131, 25);
    open_out_button->setEnabled(false);
    connect(open_out_button, &QPushButton::clicked, this, &tmainform::open_outClick);
    Button1 =
        place(new QPushButton(QStringLiteral("E&xit"), TabSheet1), "Button1", 278, 168, 75, 25);
    connect(Button1, &QPushButton::clicked, this, &tmainform::Exit1Click);

    MemoBox1 = place(new QGroupBox(TabSheet1), "MemoBox1", 8, 200, 361, 129);
    Memo1 = place(new QPlainTextEdit(MemoBox1), "Memo1", 8, 16, 345, 105);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab moves on to the next control rather than into the text.
    Memo1->setTabChangesFocus(true);
    // A file dropped on the log is an input for the window, not text for the pane.
    Memo1->setAcceptDrops(false);
}

void tmainform::build_setup_page() {
    GroupBox3 = place(new QGroupBox(QStringLiteral("Files to extract"), TabSheet2), "GroupBox3", 8,
                      8, 217, 177);
    GroupBox3->setFont(window_font(11, true));
    // Found by the extended profile's walks only: enabled while it is chosen.
    GroupBox6 = place(new QGroupBox(QStringLiteral("More kinds"), TabSheet2), "GroupBox6", 232, 8,
                      137, 177);
    GroupBox6->setFont(window_font(11, true));
    for (const box_place& place_of : box_places) {
        const media_info& info = info_of(place_of.kind);
        auto* box =
            new QCheckBox(qstr(info.box_caption), info.extended_only ? GroupBox6 : GroupBox3);
        box->setObjectName(qstr(info.box_name));
        box->setGeometry(place_of.x, place_of.y, info.extended_only ? 121 : 97, 17);
        box->setFont(window_font(11));
        box->setChecked(true);
        type_boxes[index_of(place_of.kind)] = box;
    }
    // Present, loaded, stored and copied at Start like the others, but never shown.
    type_box(media_type::mpeg)->hide();

    GroupBox4 = place(new QGroupBox(TabSheet2), "GroupBox4", 8, 192, 361, 49);
    graf_othet = place(new QCheckBox(QStringLiteral("Show statistic"), GroupBox4), "graf_othet", 8,
                       16, 97, 17);
    file_othet = place(new QCheckBox(QStringLiteral("Save statistic file"), GroupBox4),
                       "file_othet", 128, 16, 97, 17);
    report =
        place(new QLineEdit(QStringLiteral("report.txt"), GroupBox4), "report", 240, 16, 113, 21);
    report->setEnabled(false);
    // toggled fires for the program's changes as for the user's, as the click handler must.
    connect(file_othet, &QCheckBox::toggled, this, &tmainform::file_othetClick);

    // Below the log switches, in room the page had to spare, so that nothing else moves.
    GroupBox5 = place(new QGroupBox(TabSheet2), "GroupBox5", 8, 248, 361, 41);
    extended_box = place(new QCheckBox(QStringLiteral("Extended recognition"), GroupBox5),
                         "extended_box", 8, 16, 145, 17);
    GroupBox6->setEnabled(false);
    connect(extended_box, &QCheckBox::toggled, GroupBox6, &QWidget::setEnabled);

    // The item size limits of a run, beside the profile that sets their default.
    size_label = auto_label(GroupBox5, "size_label", 168, 18, QStringLiteral("Item size"));
    min_size_edit =
        place(new QLineEdit(QStringLiteral("0"), GroupBox5), "min_size_edit", 226, 14, 52, 21);
    size_to_label = auto_label(GroupBox5, "size_to_label", 283, 18, QStringLiteral("to"));
    max_size_edit = place(new QLineEdit(GroupBox5), "max_size_edit", 300, 14, 53, 21);
    max_size_edit->setPlaceholderText(QStringLiteral("default"));
    const QString tip =
        QStringLiteral("Items smaller or larger are not written, only counted as passed over.\n"
                       "Bytes, or with K, M or G after the number (1024-based): 500K, 10M, 1G.\n"
                       "An empty maximum is the default: 1G (64M for SWF) with the classic rules,\n"
                       "none with extended recognition.");
    for (QWidget* w : {static_cast<QWidget*>(size_label), static_cast<QWidget*>(min_size_edit),
                       static_cast<QWidget*>(max_size_edit)})
        w->setToolTip(tip);
}

void tmainform::build_about_page() {
    const QFont regular = window_font(13);
    auto about_label = [&](const char* name, int x, int y, int w, const QString& text) {
        auto* l = place(new QLabel(text, TabSheet3), name, x, y, w, 16);
        l->setFont(regular);
        return l;
    };
    Label2 = about_label("Label2", 32, 16, 274, QStringLiteral("Quarrybin  Version 1.4"));
    Label2->setFont(window_font(13, true));
    Label3 = about_label("Label3", 54, 66, 199, QStringLiteral("Quarrybin developers"));
    Label6 = about_label("Label6", 48, 88, 53, QStringLiteral("Website:"));
    Label4 = about_label("Label4", 112, 88, 156, QLatin1Char(' ') + QLatin1String(web_address));
    Label7 = about_label("Label7", 64, 112, 37, QStringLiteral("Email:"));
    Label5 = about_label("Label5", 112, 112, 112, QLatin1Char(' ') + QLatin1String(mail_address));
    for (QLabel* link : {Label4, Label5}) {
        QFont f = regular;
        f.setUnderline(true);
        link->setFont(f);
        QPalette p = link->palette();
        p.setColor(QPalette::WindowText, QColor(0, 0, 128));
        link->setPalette(p);
        link->setCursor(Qt::PointingHandCursor);
        link->installEventFilter(this);
    }
}

void tmainform::fit_captions() {
    // The sizes were drawn for a font that may be narrower than the one in use. Labels grow
    // to their text as an auto-size label does. The check boxes grow into the free room to
    // their right, and "Save statistic file", which has the report name right after it, into
    // the free room before it; never over a neighbour.
    for (QLabel* l : {Label2, Label3, Label6, Label4, Label7, Label5})
        l->resize(std::max(l->width(), l->sizeHint().width()), l->height());
    for (const box_place& place_of : box_places) {
        QCheckBox* box = type_box(place_of.kind);
        if (box->parentWidget() == GroupBox6)
            fit_box(box, place_of.x, GroupBox6->width() - 9);
        else if (place_of.x < 120)
            fit_box(box, place_of.x, 120 - 5);
        else
            fit_box(box, place_of.x, GroupBox3->width() - 9);
    }
    fit_box(graf_othet, graf_othet->x(), file_othet->x() - 5);
    fit_box(file_othet, graf_othet->geometry().right() + 5, report->x() - 3);
    fit_box(extended_box, extended_box->x(), size_label->x() - 5);
}

int tmainform::path_room(const QLabel* label) const {
    if (label == Label1) return ProgressBar1->width();
    if (label == file_in_namelabel) return in_button->x() - label->x() - 8;
    if (label == file_out_namelabel) return out_button->x() - label->x() - 8;
    return label->parentWidget()->width() - label->x() - 8;
}

void tmainform::show_path(QLabel* label, std::string_view text) {
    set_fitted_text(label, qstr(text), path_room(label));
}

bool tmainform::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonDblClick) {
        if (watched == GroupBox1 || watched == file_in_namelabel) {
            Open1Click();
            return true;
        }
        if (watched == GroupBox2 || watched == file_out_namelabel) {
            Save1Click();
            return true;
        }
    }
    if (event->type() == QEvent::MouseButtonRelease && (watched == Label4 || watched == Label5)) {
        const auto* me = static_cast<QMouseEvent*>(event);
        auto* label = static_cast<QLabel*>(watched);
        if (me->button() == Qt::LeftButton && label->rect().contains(me->position().toPoint())) {
            if (watched == Label4)
                Label4Click();
            else
                Label5Click();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void tmainform::FormCreate() {
    // A value that cannot be read has been shown; the rest of the creation is skipped and the
    // window opens as far as it was set.
    const bool loaded = load_settings(settings_at, state_, *this);
    show_size_fields();
    if (!loaded) return;
    icons_->build_reference_icons();
    clear();
}

bool tmainform::run_going() const {
    return driver_->running();
}

void tmainform::riperClick() {
    // During a run the button reads Stop: the run ends at its next block.
    if (run_going()) {
        stop_ = true;
        return;
    }
    if (!take_size_fields(true)) return;
    std::array<bool, media_type_count> wanted{};
    for (std::size_t i = 0; i < media_type_count; ++i)
        wanted[i] = type_boxes[i]->isChecked();
    engine_->set_profile(extended_box->isChecked() ? recognition_profile::extended
                                                   : recognition_profile::classic);
    // Every core, with the same results, progress and log as on one.
    engine_->set_jobs(usable_cores());
    stop_ = false;
    failure_asked_ = false;
    run_was_stopped_ = false;
    files_done_ = file_size_ = file_scanned_ = 0;
    run_started_ = std::chrono::steady_clock::now();
    status_drawn_ = {};
    const run_outcome outcome = driver_->riperClick(wanted);
    if (outcome == run_outcome::finished || outcome == run_outcome::report_failed)
        open_out_button->setEnabled(true);
    // Exit or the close box asked for the stop: the run has written its report; now the
    // program ends as they would have ended it.
    if (exit_requested_) {
        end_process(0);
        return;
    }
    if (close_requested_) {
        close();
        QCoreApplication::quit();
    }
}

bool tmainform::take_size_fields(bool tell) {
    const auto min = parse_size_text(min_size_edit->text().trimmed().toStdString());
    const QString max_text = max_size_edit->text().trimmed();
    const auto max = max_text.isEmpty() ? std::optional<std::int64_t>(profile_size_limit)
                                        : parse_size_text(max_text.toStdString());
    const char* wrong = !min                       ? "The smallest item size"
                        : !max                     ? "The largest item size"
                        : *max >= 0 && *min > *max ? "The item size range"
                                                   : nullptr;
    if (wrong != nullptr) {
        if (tell)
            show_failure(std::string(wrong) +
                         " is not one: give a number of bytes, or with K, M or G after it "
                         "(500K, 10M, 1G), the smallest no larger than the largest.");
        return false;
    }
    state_.min_item = *min;
    state_.max_item = *max;
    return true;
}

void tmainform::show_size_fields() {
    min_size_edit->setText(qstr(size_text(state_.min_item)));
    max_size_edit->setText(state_.max_item < 0 ? QString() : qstr(size_text(state_.max_item)));
}

void tmainform::Exit1Click() {
    if (run_going()) {
        // Never ends a run without its report: it is stopped, and the program ends once it
        // has written what a stopped run writes.
        if (!shows_.ask_stop(this, QStringLiteral("A run is going. Stop it and exit?"), false))
            return;
        take_size_fields(false);
        if (!store_settings(settings_at, state_, *this)) return;
        exit_requested_ = true;
        stop_ = true;
        return;
    }
    take_size_fields(false);
    // A store that failed has been shown; the program goes on so that Exit can be retried.
    if (!store_settings(settings_at, state_, *this)) return;
    // The process ends here rather than through QCoreApplication::exit, which only stops the
    // event loops: a run whose pump handled this click would carry on to its end. The engine
    // pumps only between blocks, never while an item file is open, so every item written is
    // whole.
    end_process(0);
}

void tmainform::file_othetClick() {
    report->setEnabled(file_othet->isChecked());
}

void tmainform::Label4Click() {
    shows_.open_url(QUrl(QString::fromLatin1(web_address)));
}

void tmainform::Label5Click() {
    shows_.open_url(QUrl(QStringLiteral("mailto:") + QLatin1String(mail_address) +
                         QStringLiteral("?Subject=Quarrybin")));
}

void tmainform::Open1Click() {
    // The picker shows its choice in the scan state as the user moves; Cancel or the close
    // box puts the earlier choice back.
    const bool earlier_single_file = state_.single_file;
    bool accepted = false;
    {
        Tmain_opendialog_f picker(state_, shows_, this);
        shows_.run_modal(picker);
        accepted = picker.result() == QDialog::Accepted;
    }
    if (!accepted) {
        state_.single_file = earlier_single_file;
        picked_path = state_.in_path;
        return;
    }
    state_.in_path = picked_path;
    show_path(file_in_namelabel, state_.in_path);
}

void tmainform::Save1Click() {
    const std::optional<QString> folder =
        shows_.choose_folder(this, QStringLiteral("Choose output folder"));
    if (!folder) return;
    state_.out_path = folder->toStdString();
    show_path(file_out_namelabel, state_.out_path);
}

void tmainform::open_outClick() {
    // The last run's own folder, which is below the chosen one when that held items.
    const std::string folder = run_output_folder(state_);
    shows_.open_url(QUrl::fromLocalFile(
        QFile::decodeName(QByteArray(folder.data(), static_cast<qsizetype>(folder.size())))));
}

bool tmainform::take_dropped(const QString& path) {
    if (path.isEmpty() || run_going()) return false;
    const QByteArray bytes = QFile::encodeName(path);
    struct stat st {};
    if (::stat(bytes.constData(), &st) != 0) return false;
    const char* said = nullptr;
    if (S_ISDIR(st.st_mode))
        said = "Input: the dropped folder with all its subfolders";
    else if (S_ISBLK(st.st_mode))
        said = "Input: the dropped device";
    else if (S_ISREG(st.st_mode))
        said = "Input: the dropped file";
    else
        return false;
    std::string chosen(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // Folder inputs carry no trailing separator, as the picker gives them.
    if (chosen.size() > 1 && chosen.back() == '/') chosen.pop_back();
    state_.in_path = chosen;
    state_.single_file = !S_ISDIR(st.st_mode);
    picked_path = chosen;
    show_path(file_in_namelabel, state_.in_path);
    set_status(said);
    return true;
}

void tmainform::dragEnterEvent(QDragEnterEvent* event) {
    if (!run_going() && !dragged_path(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void tmainform::dragMoveEvent(QDragMoveEvent* event) {
    if (!run_going() && !dragged_path(event->mimeData()).isEmpty()) event->acceptProposedAction();
}

void tmainform::dropEvent(QDropEvent* event) {
    if (take_dropped(dragged_path(event->mimeData())))
        event->acceptProposedAction();
    else
        event->ignore();
}

void tmainform::closeEvent(QCloseEvent* event) {
    // The window stays while a run goes: either it goes on, or it is stopped and the window
    // closes once the stopped run has written its report (from riperClick).
    if (run_going()) {
        event->ignore();
        if (close_requested_) return;
        if (shows_.ask_stop(this, QStringLiteral("A run is going. Stop it and close the window?"),
                            false)) {
            close_requested_ = true;
            stop_ = true;
        }
        return;
    }
    event->accept();
}

// run_view

void tmainform::set_status(std::string_view text) {
    file_status_.assign(text);
    if (run_was_stopped_ && text.starts_with("Operating time"))
        show_path(Label1, "Stopped.  " + file_status_);
    else
        show_path(Label1, text);
}

namespace {} // namespace

void tmainform::show_run_status(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - status_drawn_ < std::chrono::milliseconds(200)) return;
    status_drawn_ = now;
    const double secs = std::chrono::duration<double>(now - run_started_).count();
    const double rate = secs > 0 ? static_cast<double>(progress_pos_) / secs : 0.0;
    std::string figures = human_size(rate) + "/s";
    if (progress_max_ > progress_pos_ && rate > 0)
        figures +=
            ", " + clock_text(static_cast<double>(progress_max_ - progress_pos_) / rate) + " left";
    // The figures always show; the file's name is shortened to the room they leave.
    const QString tail = QStringLiteral("   ") + qstr(figures);
    const int room = path_room(Label1) - Label1->fontMetrics().horizontalAdvance(tail);
    const QString path = qstr(file_status_);
    const QString shown = Label1->fontMetrics().elidedText(path, Qt::ElideMiddle, room);
    set_auto_text(Label1, shown + tail);
    Label1->setToolTip(shown == path ? QString() : path);
}

void tmainform::show_progress() {
    // QProgressBar counts in int; larger totals are shown to scale. A total of zero shows an
    // empty bar rather than Qt's busy indicator.
    int shift = 0;
    while ((progress_max_ >> shift) > INT_MAX)
        ++shift;
    const auto max = static_cast<int>(progress_max_ >> shift);
    const auto pos = static_cast<int>(std::min(progress_pos_, progress_max_) >> shift);
    ProgressBar1->setRange(0, std::max(max, 1));
    ProgressBar1->setValue(std::max(pos, 0));
}

void tmainform::set_progress_max(std::int64_t total) {
    progress_max_ = std::max<std::int64_t>(total, 0);
    show_progress();
}

void tmainform::step_progress(std::int64_t bytes) {
    // A file is opened: the one before it is done, however far its blocks got. The bar moves
    // with the blocks read.
    files_done_ += file_size_;
    file_size_ = bytes;
    file_scanned_ = 0;
    progress_pos_ = files_done_;
    show_progress();
}

void tmainform::block_scanned(std::int64_t bytes) {
    file_scanned_ += bytes;
    progress_pos_ = files_done_ + std::min(file_scanned_, file_size_);
    show_progress();
    show_run_status(false);
}

void tmainform::reset_progress() {
    progress_pos_ = 0;
    files_done_ = file_size_ = file_scanned_ = 0;
    show_progress();
}

void tmainform::run_stopped() {
    run_was_stopped_ = true;
}

void tmainform::item_failed(std::string_view path, int error) {
    // One box for the run, with the path and the reason; each failure is in the log (and so
    // the report), where the later ones are told alone.
    const std::string reason = std::strerror(error);
    append_log("Error write file: " + std::string(path) + ": " + reason);
    if (failure_asked_) return;
    failure_asked_ = true;
    const QString text = QStringLiteral("An item file could not be written:\n") + qstr(path) +
                         QStringLiteral("\n") + qstr(reason) +
                         QStringLiteral("\n\nStop the run, or go on? Later failures go to the "
                                        "log without a box.");
    if (shows_.ask_stop(this, text, true)) stop_ = true;
}

void tmainform::clear_log() {
    Memo1->clear();
    log_bytes_.clear();
}

void tmainform::append_log(std::string_view line) {
    Memo1->appendPlainText(qstr(line));
    log_bytes_.emplace_back(line);
}

std::vector<std::string> tmainform::log_lines() const {
    std::vector<std::string> lines;
    const QString text = Memo1->toPlainText();
    QStringList parts = text.split(QLatin1Char('\n'));
    // A final line break ends the last line; it does not begin another.
    if (!parts.isEmpty() && parts.back().isEmpty()) parts.removeLast();
    QStringList shown;
    for (const std::string& l : log_bytes_)
        shown.append(qstr(l));
    if (shown == parts) return log_bytes_;
    for (const QString& p : parts)
        lines.push_back(p.toStdString());
    return lines;
}

bool tmainform::show_statistic() const {
    return graf_othet->isChecked();
}

bool tmainform::save_report() const {
    return file_othet->isChecked();
}

std::string tmainform::report_name() const {
    return report->text().toStdString();
}

void tmainform::set_start_caption(std::string_view caption) {
    // The same key starts a run and stops it.
    riper->setText(caption == "Start"  ? QStringLiteral("&Start")
                   : caption == "Stop" ? QStringLiteral("&Stop")
                                       : qstr(caption));
}

void tmainform::show_error(std::string_view message, std::string_view path) {
    (void)path;
    shows_.confirm(this, qstr(message));
}

void tmainform::show_failure(std::string_view message) {
    shows_.failure(this, qstr(message));
}

void tmainform::pump_events() {
    QCoreApplication::processEvents();
    QThread::yieldCurrentThread();
}

void tmainform::show_statistics(const scan_state& state) {
    TMessedgForm_f form(state);
    // After Exit or the close box the program ends without waiting for it.
    if (!close_requested_ && !exit_requested_) shows_.run_modal(form);
}

void tmainform::read_error(std::string_view path, std::int64_t offset, std::int64_t length) {
    // The status line names the file; a box per bad sector would stop the run at every one.
    (void)path;
    if (!show_statistic()) return;
    append_log("Read error at offset " + std::to_string(offset) + ", " + std::to_string(length) +
               " bytes");
}

// window_icon

void tmainform::set(const QImage& icon) {
    icon_ = icon;
    setWindowIcon(QIcon(QPixmap::fromImage(icon)));
}

void tmainform::clear() {
    icon_ = QImage();
    setWindowIcon(QApplication::windowIcon());
}

QImage tmainform::current() const {
    return icon_;
}

// settings_view

QCheckBox* tmainform::box_named(std::string_view name) const {
    if (name == show_statistic_box) return graf_othet;
    if (name == save_report_box) return file_othet;
    if (name == extended_profile_box) return extended_box;
    for (std::size_t i = 0; i < media_type_count; ++i)
        if (media_table[i].box_name == name) return type_boxes[i];
    return nullptr;
}

bool tmainform::checked(std::string_view box) const {
    const QCheckBox* b = box_named(box);
    return b != nullptr && b->isChecked();
}

void tmainform::set_checked(std::string_view box, bool on) {
    // toggled() carries file_othetClick, so the program's change runs it as a click does.
    if (QCheckBox* b = box_named(box)) b->setChecked(on);
}

void tmainform::set_in_label(std::string_view text) {
    show_path(file_in_namelabel, text);
}

void tmainform::set_out_label(std::string_view text) {
    show_path(file_out_namelabel, text);
}

} // namespace quarrybin::ui
