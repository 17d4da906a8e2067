/*
 * Gives screen readers a view of two custom widgets: the log box as one multi-line editable text,
 * and the topic list as a list whose rows are child items. AccessibleView matches the class name
 * and builds the matching interface, or returns nullptr for any other class. The log's interface
 * reads all text from the box's Text() and passes caret and selection to the box's edit widget,
 * but only while the box is editing; otherwise the setters do nothing. The list's interface
 * creates a row interface the first time a row is asked for, registers it, and keeps its id until
 * the list's interface is destroyed.
 */
#include "Accessible.h"

#include <QAccessibleWidget>
#include <QItemSelectionModel>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <map>

#include "LogBox.h"
#include "TListBox.h"

namespace {

class TLogBoxAccessible : public QAccessibleWidget, public QAccessibleTextInterface {
public:
  explicit TLogBoxAccessible(TLogBox *aBox) : QAccessibleWidget(aBox, QAccessible::EditableText) {}

  // Hands out the text interface, so the log's text can be read line by line; every other
  // interface type goes to the widget base.
  void *interface_cast(QAccessible::InterfaceType aType) override
  {
    return aType == QAccessible::TextInterface ? static_cast<QAccessibleTextInterface *>(this)
                                               : QAccessibleWidget::interface_cast(aType);
  }
  QAccessible::State state() const override
  {
    // The widget's own state, with multiLine and editable added so the box reads as an editable
    // text area.
    QAccessible::State State = QAccessibleWidget::state();
    State.multiLine = true;
    State.editable = true;
    return State;
  }
  QString text(QAccessible::Text aWhat) const override
  {
    return aWhat == QAccessible::Value ? Box()->Text() : QAccessibleWidget::text(aWhat);
  }

  // The caret is the edit box's while the user works in the log, and after
  // the last line otherwise.
  int cursorPosition() const override
  {
    // Outside editing, the caret is reported at characterCount(), the end of the whole text.
    return Box()->Editing() ? Box()->Edit()->textCursor().position() : characterCount();
  }
  void setCursorPosition(int aPosition) override
  {
    if (Box()->Editing()) {
      QTextCursor Cursor = Box()->Edit()->textCursor();
      // Clamped to 0..characterCount(), so a position past the end lands on the end.
      Cursor.setPosition(std::clamp(aPosition, 0, characterCount()));
      Box()->Edit()->setTextCursor(Cursor);
    }
  }
  void selection(int aIndex, int *aStart, int *aEnd) const override
  {
    *aStart = *aEnd = 0;
    // There is at most one selection, and only while editing, so the edit widget's cursor is read
    // only when index 0 exists.
    if (aIndex == 0 && selectionCount() == 1) {
      const QTextCursor Cursor = Box()->Edit()->textCursor();
      *aStart = Cursor.selectionStart();
      *aEnd = Cursor.selectionEnd();
    }
  }
  int selectionCount() const override
  {
    return Box()->Editing() && Box()->Edit()->textCursor().hasSelection() ? 1 : 0;
  }
  // With a single selection, adding one replaces it.
  void addSelection(int aStart, int aEnd) override { setSelection(0, aStart, aEnd); }
  void removeSelection(int) override
  {
    if (Box()->Editing()) {
      QTextCursor Cursor = Box()->Edit()->textCursor();
      Cursor.clearSelection();
      Box()->Edit()->setTextCursor(Cursor);
    }
  }
  void setSelection(int, int aStart, int aEnd) override
  {
    if (Box()->Editing()) {
      QTextCursor Cursor = Box()->Edit()->textCursor();
      // The anchor goes to aStart and the position to aEnd with KeepAnchor, so the selection spans
      // both ends in either direction.
      Cursor.setPosition(aStart);
      Cursor.setPosition(aEnd, QTextCursor::KeepAnchor);
      Box()->Edit()->setTextCursor(Cursor);
    }
  }

  QString text(int aStart, int aEnd) const override { return Box()->Text().mid(aStart, aEnd - aStart); }
  int characterCount() const override { return int(Box()->Text().size()); }
  // A line is the text between two line breaks, its own break included.
  QString textAtOffset(int aOffset, QAccessible::TextBoundaryType aType, int *aStart, int *aEnd) const override
  {
    if (aType != QAccessible::LineBoundary)
      return QAccessibleTextInterface::textAtOffset(aOffset, aType, aStart, aEnd);
    const QString All = Box()->Text();
    aOffset = std::clamp<int>(aOffset, 0, int(All.size()));
    // Example: for text "ab\ncd\n" and offset 4, the last break before it is at 2, so Start is 3;
    // the next break is at 5, so End is 6 and the line is "cd\n". At offset 6 both ends are 6 and
    // the line is empty.
    const qsizetype Start = aOffset == 0 ? 0 : All.lastIndexOf(u'\n', aOffset - 1) + 1;
    qsizetype End = All.indexOf(u'\n', aOffset);
    End = End < 0 ? All.size() : End + 1;
    *aStart = int(Start);
    *aEnd = int(End);
    return All.mid(Start, End - Start);
  }
  QString textBeforeOffset(int aOffset, QAccessible::TextBoundaryType aType, int *aStart,
                           int *aEnd) const override
  {
    if (aType != QAccessible::LineBoundary)
      return QAccessibleTextInterface::textBeforeOffset(aOffset, aType, aStart, aEnd);
    int Start = 0, End = 0;
    textAtOffset(aOffset, aType, &Start, &End);
    // The first line has nothing before it.
    if (Start == 0) {
      *aStart = *aEnd = 0;
      return {};
    }
    // Start - 1 is the previous line's own break, which textAtOffset counts as part of that line.
    return textAtOffset(Start - 1, aType, aStart, aEnd);
  }
  QString textAfterOffset(int aOffset, QAccessible::TextBoundaryType aType, int *aStart, int *aEnd) const override
  {
    if (aType != QAccessible::LineBoundary)
      return QAccessibleTextInterface::textAfterOffset(aOffset, aType, aStart, aEnd);
    int Start = 0, End = 0;
    textAtOffset(aOffset, aType, &Start, &End);
    // The last line has nothing after it, so an empty range at the end is reported.
    if (End >= characterCount()) {
      *aStart = *aEnd = characterCount();
      return {};
    }
    // End is the first character of the next line.
    return textAtOffset(End, aType, aStart, aEnd);
  }
  // No character geometry is given, so points and rects map to nothing.
  QRect characterRect(int) const override { return {}; }
  int offsetAtPoint(const QPoint &) const override { return -1; }
  void scrollToSubstring(int, int) override {}
  QString attributes(int aOffset, int *aStart, int *aEnd) const override
  {
    *aStart = *aEnd = aOffset;
    return {};
  }

private:
  // The cast holds because the constructor took a TLogBox.
  TLogBox *Box() const { return static_cast<TLogBox *>(widget()); }
};

class TListBoxAccessible;

// One row of the topic list.
class TListRowAccessible : public QAccessibleInterface {
public:
  // A row is identified only by its position in the list.
  TListRowAccessible(TListBoxAccessible *aList, int aRow) : FList(aList), FRow(aRow) {}
  bool isValid() const override;
  QObject *object() const override { return nullptr; }
  QWindow *window() const override;
  QAccessibleInterface *focusChild() const override { return nullptr; }
  QAccessibleInterface *childAt(int, int) const override { return nullptr; }
  QAccessibleInterface *parent() const override;
  QAccessibleInterface *child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface *) const override { return -1; }
  QString text(QAccessible::Text aWhat) const override;
  void setText(QAccessible::Text, const QString &) override {}
  QRect rect() const override;
  QAccessible::Role role() const override { return QAccessible::ListItem; }
  QAccessible::State state() const override;

private:
  TListBox *View() const;
  QModelIndex Index() const;
  TListBoxAccessible *FList;
  int FRow;
};

class TListBoxAccessible : public QAccessibleWidget {
public:
  explicit TListBoxAccessible(TListBox *aList) : QAccessibleWidget(aList, QAccessible::List) {}
  ~TListBoxAccessible() override
  {
    // Each row interface registered by child() is released here.
    for (const auto &[Row, Id] : FRows)
      QAccessible::deleteAccessibleInterface(Id);
  }
  TListBox *View() const { return static_cast<TListBox *>(widget()); }
  // With no model the list has no rows.
  int childCount() const override { return View()->model() ? View()->model()->rowCount() : 0; }
  QAccessibleInterface *child(int aIndex) const override
  {
    if (aIndex < 0 || aIndex >= childCount())
      return nullptr;
    auto It = FRows.find(aIndex);
    if (It == FRows.end()) {
      // The cache is mutable so a const lookup can fill it; later calls for the same row reuse the
      // registered id.
      auto *Row = new TListRowAccessible(const_cast<TListBoxAccessible *>(this), aIndex);
      It = FRows.emplace(aIndex, QAccessible::registerAccessibleInterface(Row)).first;
    }
    return QAccessible::accessibleInterface(It->second);
  }
  int indexOfChild(const QAccessibleInterface *aChild) const override
  {
    // A linear search of the cached rows; rows never asked for cannot be found.
    for (const auto &[Row, Id] : FRows)
      if (QAccessible::accessibleInterface(Id) == aChild)
        return Row;
    return -1;
  }
  QAccessibleInterface *focusChild() const override
  {
    const QModelIndex Current = View()->currentIndex();
    // The focused child is the row of the view's current index.
    return Current.isValid() ? child(Current.row()) : nullptr;
  }

private:
  // Rows are positions: an item stands for whatever line is at its row.
  mutable std::map<int, QAccessible::Id> FRows;
};

// A row stops being valid once the model shrinks to it, e.g. row 5 in a list of 5 rows.
bool TListRowAccessible::isValid() const { return FList->isValid() && FRow < FList->childCount(); }
QWindow *TListRowAccessible::window() const { return FList->window(); }
QAccessibleInterface *TListRowAccessible::parent() const { return FList; }
TListBox *TListRowAccessible::View() const { return FList->View(); }
QModelIndex TListRowAccessible::Index() const { return View()->model()->index(FRow, 0); }

QString TListRowAccessible::text(QAccessible::Text aWhat) const
{
  // Only the name is given: the display text of column 0.
  return aWhat == QAccessible::Name && isValid() ? Index().data().toString() : QString();
}

QRect TListRowAccessible::rect() const
{
  if (!isValid())
    return {};
  const QRect Local = View()->visualRect(Index());
  // The view gives the rect in viewport coordinates; its top-left is moved to screen coordinates
  // and the size kept.
  return QRect(View()->viewport()->mapToGlobal(Local.topLeft()), Local.size());
}

QAccessible::State TListRowAccessible::state() const
{
  QAccessible::State State;
  if (!isValid()) {
    State.invalid = true;
    return State;
  }
  State.selectable = true;
  State.focusable = true;
  // With no selection model, no row counts as selected.
  State.selected = View()->selectionModel() && View()->selectionModel()->isSelected(Index());
  State.focused = View()->hasFocus() && View()->currentIndex() == Index();
  const QRect Shown = View()->visualRect(Index());
  // A row scrolled out of the viewport is marked both invisible and offscreen.
  State.invisible = !View()->viewport()->rect().intersects(Shown);
  State.offscreen = State.invisible;
  return State;
}

} // namespace

QAccessibleInterface *AccessibleView(const QString &aClass, QObject *aObject)
{
  // The cast relies on the class name matching the widget's real type.
  if (aClass == QLatin1String("TLogBox"))
    return new TLogBoxAccessible(static_cast<TLogBox *>(aObject));
  if (aClass == QLatin1String("TListBox"))
    return new TListBoxAccessible(static_cast<TListBox *>(aObject));
  return nullptr;
}
