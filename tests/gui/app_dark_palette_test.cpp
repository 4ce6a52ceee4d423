#include "app_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QStyleFactory>
#include <QTest>

#include <algorithm>
#include <cmath>
#include <functional>

namespace vorn::test {
namespace {

double channel(int c) {
    const double s = c / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
}

double luminance(QRgb p) {
    return 0.2126 * channel(qRed(p)) + 0.7152 * channel(qGreen(p)) + 0.0722 * channel(qBlue(p));
}

// WCAG 2 contrast ratio, 1 (none) to 21 (black on white).
double contrast(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Dark palettes as programs and desktop themes hand them to Fusion: one that sets only the
// window's and the fields' colours and leaves the rest to Qt, and one that sets every role.
QPalette dark_palette(bool every_role) {
    QPalette p;
    const QColor window(53, 53, 53), base(35, 35, 35), text(230, 230, 230);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::Text, text);
    if (!every_role) return p;
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::black);
    p.setColor(QPalette::Light, QColor(80, 80, 80));
    p.setColor(QPalette::Midlight, QColor(66, 66, 66));
    p.setColor(QPalette::Mid, QColor(44, 44, 44));
    p.setColor(QPalette::Dark, QColor(30, 30, 30));
    p.setColor(QPalette::Shadow, QColor(15, 15, 15));
    return p;
}

class DarkPalette : public window_fixture, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override {
        window_fixture::SetUp();
        if (HasFatalFailure()) return;
        style_before_ = QApplication::style()->name();
        palette_before_ = QApplication::palette();
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(dark_palette(GetParam()));
    }
    void TearDown() override {
        window_fixture::TearDown();
        QApplication::setStyle(QStyleFactory::create(style_before_));
        QApplication::setPalette(palette_before_);
    }

    QString style_before_;
    QPalette palette_before_;
};

// How a control's text is taken away and put back, so the pixels that change are its text's.
struct text_slot {
    std::function<QString()> get;
    std::function<void(const QString&)> set;
};

text_slot slot_of(QWidget* c) {
    if (auto* l = qobject_cast<QLabel*>(c)) {
        return {[l] { return l->text(); }, [l](const QString& t) { l->setText(t); }};
    }
    if (auto* b = qobject_cast<QAbstractButton*>(c)) {
        return {[b] { return b->text(); }, [b](const QString& t) { b->setText(t); }};
    }
    if (auto* e = qobject_cast<QLineEdit*>(c)) {
        return {[e] { return e->text(); }, [e](const QString& t) { e->setText(t); }};
    }
    if (auto* g = qobject_cast<QGroupBox*>(c)) {
        return {[g] { return g->title(); }, [g](const QString& t) { g->setTitle(t); }};
    }
    if (auto* x = qobject_cast<QComboBox*>(c)) {
        return {[x] { return x->currentText(); },
                [x](const QString& t) { x->setItemText(x->currentIndex(), t); }};
    }
    return {};
}

// The best contrast any pixel of the text reaches against what the same pixel shows without the
// text: a readable text has a core of full colour, a faint one never gets there.
double text_contrast(QWidget& window, QWidget* c) {
    const text_slot slot = slot_of(c);
    const QString text = slot.get();
    const QImage with = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    slot.set(QString());
    const QImage without = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
    slot.set(text);
    const double scale = with.devicePixelRatio();
    const QRect logical(c->mapTo(&window, QPoint(0, 0)), c->size());
    const QRect area = QRect(QPoint(int(logical.left() * scale), int(logical.top() * scale)),
                             QSize(int(logical.width() * scale), int(logical.height() * scale)))
                           .intersected(with.rect());
    double best = 1.0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb a = with.pixel(x, y), b = without.pixel(x, y);
            if (a != b) best = std::max(best, contrast(a, b));
        }
    }
    return best;
}

TEST_P(DarkPalette, EveryVisibleTextStaysReadable) {
    main_window& w = open();
    // Fields and the outcome label hold text as they do after a check.
    ui().host->setText(QStringLiteral("192.168.1.10"));
    ui().port->setText(QStringLiteral("22"));
    ui().user->setText(QStringLiteral("root"));
    ui().password->setText(QStringLiteral("secret"));
    ui().interval->setText(QStringLiteral("30"));
    ui().outcome->setText(QStringLiteral("检查失败"));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // The window itself takes the dark palette; only what the form paints stays light.
    const QImage shot = w.grab().toImage();
    const qreal scale = shot.devicePixelRatio();
    EXPECT_LT(luminance(shot.pixel(QPoint(1, 100) * scale)), 0.1);
    const QPoint in_field = ui().host->mapTo(&w, QPoint(3, 3));
    EXPECT_EQ(shot.pixel(in_field * scale), qRgb(255, 255, 255));

    int measured = 0;
    for (QWidget* c : w.findChildren<QWidget*>()) {
        if (!c->isVisible() || c->objectName().isEmpty()) continue;
        const text_slot slot = slot_of(c);
        if (!slot.get || slot.get().isEmpty()) continue;
        SCOPED_TRACE(c->objectName().toStdString() + " \"" + slot.get().toStdString() + "\"");
        EXPECT_GE(text_contrast(w, c), 4.5);
        ++measured;
    }
    // Labels, radios, buttons, fields, the group title and the drop-down all took part.
    EXPECT_GE(measured, 20);
}

INSTANTIATE_TEST_SUITE_P(Palettes, DarkPalette, ::testing::Values(false, true),
                         [](const auto& info) {
                             return info.param ? "EveryRole" : "WindowAndFields";
                         });

}  // namespace
}  // namespace vorn::test
