#pragma once
// The window's own accessibility interfaces, for the views that draw
// themselves (Accessible.h) and for the shortcuts group boxes and check boxes
// announce (AccessibleShortcuts.h), behind one factory.

// Installs the factory once; later calls do nothing.
void InstallAccessibleInterfaces();
