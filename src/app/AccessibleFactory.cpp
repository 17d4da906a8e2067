/*
 * Installs once per process one accessibility factory that asks for a self-drawn view's interface
 * first, then a group box's or check box's.
 */
#include "AccessibleFactory.h"

#include "Accessible.h"
#include "AccessibleShortcuts.h"

namespace {

QAccessibleInterface *Factory(const QString &aClass, QObject *aObject)
{
  if (QAccessibleInterface *View = AccessibleView(aClass, aObject))
    return View;
  return AccessibleShortcutControl(aClass, aObject);
}

} // namespace

void InstallAccessibleInterfaces()
{
  static const bool Installed = [] {
    QAccessible::installFactory(Factory);
    return true;
  }();
  (void)Installed;
}
