#pragma once
// Every X11 header this layer uses, included in one place: Xlib defines a macro `Status` that
// would hide jx::Status, so it is removed once all of them are in.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>
#undef Status
