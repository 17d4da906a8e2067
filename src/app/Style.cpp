#include "Style.h"

#include "ErrorBox.h"

#include <QApplication>
#include <QFile>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

// The styles live in a static library: their resource must be registered by hand.
static void InitStyleResources()
{
  Q_INIT_RESOURCE(styles);
}

// The light palette the sheet was drawn over: Fusion's own without a desktop
// theme. What the sheet leaves to Fusion (the marks of check boxes and radio
// buttons, scroll bars) must match its light backgrounds and dark text; a dark
// desktop palette drew those marks in the sheet's dark text on dark boxes.
static QPalette LookPalette()
{
  const QColor Window(239, 239, 239);
  const QColor Dark = Window.darker(150);
  const QColor Mid = Window.darker(130);
  const QColor Shadow = Dark.darker(135);
  const QColor DisabledText(190, 190, 190);
  QPalette Look(Qt::black, Window, Window.lighter(150), Dark, Mid, Qt::black, Qt::white);
  Look.setColor(QPalette::Midlight, Mid.lighter(110));
  Look.setColor(QPalette::Shadow, Shadow);
  Look.setColor(QPalette::HighlightedText, Qt::white);
  Look.setColor(QPalette::Highlight, QColor(48, 140, 198));
  Look.setColor(QPalette::PlaceholderText, QColor(0, 0, 0, 128));
  for (const QPalette::ColorRole Role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
    Look.setColor(QPalette::Disabled, Role, DisabledText);
  Look.setColor(QPalette::Disabled, QPalette::Base, Window);
  Look.setColor(QPalette::Disabled, QPalette::Dark, QColor(209, 209, 209).darker(110));
  Look.setColor(QPalette::Disabled, QPalette::Shadow, Shadow.lighter(150));
  Look.setColor(QPalette::Disabled, QPalette::Highlight, QColor(145, 145, 145));
  // Colours left at the constructor's defaults would still be taken from the
  // desktop's palette: every one is marked as set.
  for (int Group = 0; Group < QPalette::NColorGroups; ++Group)
    for (int Role = 0; Role < QPalette::NColorRoles; ++Role) {
      const auto G = QPalette::ColorGroup(Group);
      const auto R = QPalette::ColorRole(Role);
      Look.setBrush(G, R, Look.brush(G, R));
    }
  return Look;
}

bool ApplyStyle(const QString &Name)
{
  InitStyleResources();
  QFile Sheet(QStringLiteral(":/styles/%1.qss").arg(Name));
  if (Name.isEmpty() || !Sheet.open(QIODevice::ReadOnly | QIODevice::Text)) {
    ShowErrorBox(QStringLiteral("Style '%1' not found").arg(Name));
    return false;
  }
  // The sheet draws over Fusion, which looks the same on every platform, and
  // over its light palette, whatever the desktop's.
  if (QStyle *Base = QStyleFactory::create(QStringLiteral("Fusion")))
    QApplication::setStyle(Base);
  QApplication::setPalette(LookPalette());
  qApp->setStyleSheet(QString::fromUtf8(Sheet.readAll()));
  return true;
}
