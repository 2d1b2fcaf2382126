// The Qt side of the main-thread call queue: calls queued by workers run from the Qt event loop,
// and a main thread that waits for workers keeps processing Qt events.
#pragma once

// Call in the main thread after the QCoreApplication exists. Uninstall before it is destroyed.
void InstallQtMainThreadPump();
void UninstallQtMainThreadPump();
