#pragma once
// Waiting in a program that runs the window or other Qt objects in its own
// process: a real event loop runs meanwhile, so that idle handlers, timers
// and sockets work as in the program.

#include <functional>

// Runs the event loop until aDone() holds or aTimeoutMs have passed; returns
// aDone()'s last value.
bool WaitFor(const std::function<bool()> &aDone, int aTimeoutMs = 10000);

// Lets the event loop run for aMs.
void RunLoop(int aMs);
