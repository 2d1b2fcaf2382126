// The Qt side of the main-thread call queue: calls queued by workers run from the Qt event loop,
// and a main thread that waits for workers keeps processing Qt events.
#pragma once

// Main thread only: install after the QCoreApplication exists, uninstall before it is destroyed.
// Uninstalling is safe while workers are queueing calls.
void InstallQtMainThreadPump();
void UninstallQtMainThreadPump();
