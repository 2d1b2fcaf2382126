// Counted, process-wide masking of floating-point exceptions: the first Disable masks them all, the
// matching last Restore brings back the mask that was in force when the program started.
#pragma once

void DisableFPUExceptions();
void RestoreFPUExceptions();
bool FPUExceptionsDisabled();
