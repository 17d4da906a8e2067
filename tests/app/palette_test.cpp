// Readable in any theme: under the window's own style, with the light
// palette, a dark one and two high-contrast ones, the text of every kind of control stands out
// from the background it is drawn on. Each region of the painted window is
// measured: its background is its most common colour, its text the colour
// farthest from that, and their contrast ratio (as accessibility guidelines
// reckon it) must reach 4.5. The marks of check boxes and radio buttons must
// stand out as clearly from the box they are drawn in.

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QRadioButton>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionButton>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <vector>
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "LogBox.h"
#include "Style.h"
#include "TListBox.h"
#include "TRadioGroup.h"

namespace {

double Luminance(QRgb aColour)
{
  const auto Channel = [](int aValue) {
    const double C = aValue / 255.0;
    return C <= 0.03928 ? C / 12.92 : std::pow((C + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * Channel(qRed(aColour)) + 0.7152 * Channel(qGreen(aColour)) + 0.0722 * Channel(qBlue(aColour));
}

double Contrast(QRgb aOne, QRgb aOther)
{
  const double One = Luminance(aOne);
  const double Other = Luminance(aOther);
  return (std::max(One, Other) + 0.05) / (std::min(One, Other) + 0.05);
}

double Contrast(const QImage &aImage, const QRect &aRegion)
{
  QHash<QRgb, int> Count;
  for (int Y = aRegion.top(); Y <= aRegion.bottom(); ++Y)
    for (int X = aRegion.left(); X <= aRegion.right(); ++X)
      ++Count[aImage.pixel(X, Y)];
  QRgb Background = 0;
  int Most = -1;
  for (auto It = Count.constBegin(); It != Count.constEnd(); ++It)
    if (It.value() > Most) {
      Most = It.value();
      Background = It.key();
    }
  double Best = 1;
  for (auto It = Count.constBegin(); It != Count.constEnd(); ++It)
    Best = std::max(Best, Contrast(Background, It.key()));
  return Best;
}

QPalette DarkPalette()
{
  QPalette Dark;
  Dark.setColor(QPalette::Window, QColor(53, 53, 53));
  Dark.setColor(QPalette::WindowText, Qt::white);
  Dark.setColor(QPalette::Base, QColor(42, 42, 42));
  Dark.setColor(QPalette::AlternateBase, QColor(66, 66, 66));
  Dark.setColor(QPalette::Text, Qt::white);
  Dark.setColor(QPalette::Button, QColor(53, 53, 53));
  Dark.setColor(QPalette::ButtonText, Qt::white);
  Dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
  Dark.setColor(QPalette::HighlightedText, Qt::black);
  return Dark;
}

// The high-contrast schemes desktops offer: white on black with a cyan
// selection, and black on white with a purple one.
QPalette HighContrastPalette(bool aBlack)
{
  const QColor Back = aBlack ? Qt::black : Qt::white;
  const QColor Fore = aBlack ? Qt::white : Qt::black;
  QPalette High;
  for (const QPalette::ColorRole Role : {QPalette::Window, QPalette::Base, QPalette::AlternateBase, QPalette::Button})
    High.setColor(Role, Back);
  for (const QPalette::ColorRole Role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    High.setColor(Role, Fore);
  High.setColor(QPalette::Highlight, aBlack ? QColor(0, 255, 255) : QColor(55, 0, 110));
  High.setColor(QPalette::HighlightedText, Back);
  High.setColor(QPalette::Disabled, QPalette::WindowText, aBlack ? QColor(0, 255, 0) : QColor(96, 0, 0));
  High.setColor(QPalette::Disabled, QPalette::ButtonText, aBlack ? QColor(0, 255, 0) : QColor(96, 0, 0));
  High.setColor(QPalette::Disabled, QPalette::Text, aBlack ? QColor(0, 255, 0) : QColor(96, 0, 0));
  return High;
}

// The window's style, over a palette the desktop might give or over the
// desktop's own (none given), while it lives; the test program's own after.
struct TLook {
  QPalette Saved = QApplication::palette();
  QString SavedStyle = QApplication::style()->name();
  explicit TLook(const std::optional<QPalette> &aPalette)
  {
    if (aPalette)
      QApplication::setPalette(*aPalette);
    EXPECT_TRUE(ApplyStyle("Glossy"));
  }
  ~TLook()
  {
    qApp->setStyleSheet(QString());
    QApplication::setStyle(QStyleFactory::create(SavedStyle));
    QApplication::setPalette(Saved);
  }
};

// The desktop's own palette is light on the offscreen platform and dark
// where the run reads a dark GTK theme (app_dark_desktop_test).
std::vector<std::pair<const char *, std::optional<QPalette>>> DesktopPalettes()
{
  return {
      {"the desktop's own palette", std::nullopt},
      {"dark palette", DarkPalette()},
      {"high contrast, white on black", HighContrastPalette(true)},
      {"high contrast, black on white", HighContrastPalette(false)},
  };
}

// Where the style draws the mark of a check box or radio button, in the
// window's coordinates.
QRect MarkRect(QWidget *aWindow, QAbstractButton *aButton)
{
  QStyleOptionButton Option;
  Option.initFrom(aButton);
  const bool Radio = qobject_cast<QRadioButton *>(aButton);
  const QRect Mark =
      aButton->style()->subElementRect(Radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &Option,
                                       aButton);
  return Mark.translated(aButton->mapTo(aWindow, QPoint(0, 0)));
}

} // namespace

TEST(Palette, EveryTextIsReadableUnderLightDarkAndHighContrastPalettes)
{
  for (const auto &[PaletteName, Palette] : DesktopPalettes()) {
    SCOPED_TRACE(PaletteName);
    TLook Look(Palette);
    TTestWindow W;
    W->show();
    W->edtBroker->setText("127.0.0.1");
    W->UpdateTopic("sensors/t1", QString("21.5"));
    W->AddLog("Client offline");
    RunLoop(50);
    const QImage Shot = W->grab().toImage();
    // Inside the borders, and right of the mark of a check box or radio
    // button: the text and what lies under it alone.
    const auto Region = [&](QWidget *aWidget) {
      const int Mark = qobject_cast<QCheckBox *>(aWidget) || qobject_cast<QRadioButton *>(aWidget) ? 18 : 0;
      return QRect(aWidget->mapTo(W.Window.get(), QPoint(0, 0)), aWidget->size()).adjusted(3 + Mark, 3, -3, -3);
    };
    QLabel *Caption = nullptr;
    for (QLabel *Label : W->findChildren<QLabel *>())
      if (Label->text() == "Broker" || Label->text() == "&Broker")
        Caption = Label;
    ASSERT_NE(Caption, nullptr);
    const std::pair<const char *, QWidget *> Regions[] = {
        {"caption of a box", Caption},
        {"check box", W->chkSave},
        {"radio caption", W->rdgSSL->Button(0)},
        {"text box", W->edtBroker},
        {"status box", W->sttConnection},
        {"log", W->memLog},
        {"topic list", W->lbxTopic},
    };
    for (const auto &[Name, Widget] : Regions) {
      const double Ratio = Contrast(Shot, Region(Widget));
      EXPECT_GE(Ratio, 4.5) << Name;
    }
  }
}

// A check box or radio button, checked and not: the pixels where the two
// pictures differ by a contrast of at least 3 (the least accessibility
// guidelines ask of a control's parts) are its mark. A dark desktop palette
// once left the look's dark text colour to draw the mark on the desktop's
// dark box: a black blob whichever the state.
TEST(Palette, CheckedAndUncheckedMarksDifferUnderLightDarkAndHighContrastPalettes)
{
  for (const auto &[PaletteName, Palette] : DesktopPalettes()) {
    SCOPED_TRACE(PaletteName);
    TLook Look(Palette);
    TTestWindow W;
    W->show();
    RunLoop(50);
    struct TCase {
      const char *Name;
      QAbstractButton *Button;
      std::function<void(bool)> Check;
    };
    const TCase Cases[] = {
        {"check box", W->chkSave, [&](bool aOn) { W->chkSave->setChecked(aOn); }},
        {"radio button", W->rdgSSL->Button(0), [&](bool aOn) { W->rdgSSL->Button(aOn ? 0 : 1)->setChecked(true); }},
    };
    for (const TCase &Case : Cases) {
      SCOPED_TRACE(Case.Name);
      const QRect Mark = MarkRect(W.Window.get(), Case.Button);
      ASSERT_FALSE(Mark.isEmpty());
      Case.Check(true);
      const QImage Checked = W->grab().toImage().copy(Mark);
      Case.Check(false);
      const QImage Unchecked = W->grab().toImage().copy(Mark);
      ASSERT_EQ(Checked.size(), Unchecked.size());
      int Distinct = 0;
      for (int Y = 0; Y < Checked.height(); ++Y)
        for (int X = 0; X < Checked.width(); ++X)
          Distinct += Contrast(Checked.pixel(X, Y), Unchecked.pixel(X, Y)) >= 3;
      // A mark a few pixels across, not a stray edge.
      EXPECT_GE(Distinct, 12) << "of " << Checked.width() << "x" << Checked.height() << " pixels";
    }
  }
}

#ifdef VYR_GTK_THEME
// The cases of "the desktop's own palette" mean something only when the GTK
// theme reached the program.
TEST(Palette, TheGtkThemeGivesTheDesktopADarkPalette)
{
  EXPECT_LT(QApplication::palette().color(QPalette::Window).lightness(), 100)
      << "the GTK platform theme did not load (package qt6-gtk-platformtheme)";
}
#else
// Without a desktop theme, the look's palette is the one the window had
// before the look set its own: Fusion's, colour for colour, so the light
// window looks as it always did.
TEST(Palette, WithoutADesktopThemeTheLookKeepsFusionsLightPalette)
{
  const std::unique_ptr<QStyle> Fusion(QStyleFactory::create("Fusion"));
  const QPalette Expected = Fusion->standardPalette();
  TLook Look(std::nullopt);
  const QPalette Applied = QApplication::palette();
  for (int Group = 0; Group < QPalette::NColorGroups; ++Group)
    for (int Role = 0; Role < QPalette::NColorRoles; ++Role) {
      const auto G = QPalette::ColorGroup(Group);
      const auto R = QPalette::ColorRole(Role);
      EXPECT_EQ(Applied.brush(G, R), Expected.brush(G, R))
          << "group " << Group << ", role " << Role << ": " << Applied.color(G, R).name(QColor::HexArgb).toStdString()
          << " instead of " << Expected.color(G, R).name(QColor::HexArgb).toStdString();
    }
}
#endif
