// The hook-in into the watched store and the control of the workers: the
// hook-in starts the advise sink and the six workers, the stop signals the
// five long-running ones and waits for them, the release removes the sink.
// All three run on the host's thread, called by the extension object.
#pragma once

#include <chrono>

#include "extension/TOutlookExt.h"

// How long the stop waits for the five long-running workers together, and
// the pause after the sink's removal.
inline constexpr std::chrono::milliseconds kWorkerStopWait{3000};
inline constexpr std::chrono::milliseconds kReleasePause{500};

// Runs once per process, in the first explorer context that yields a store.
void HookIn(TOutlookExt& ext, IExchExtCallback* callback, ComPtr<IMsgStore> store);
// Stamps "CVlinkEnded", signals the five long-running workers and waits for
// them at most kWorkerStopWait; frees the workers that have ended.
void StopWorkers(TOutlookExt& ext);
// Removes the advise registration, lets go of the sink and pauses.
void ReleaseHookIn(TOutlookExt& ext);

// Makes HookIn, StopWorkers and ReleaseHookIn the extension object's hooks.
void InstallWorkerControl();

// Frees every worker: joins the ones that still run (after refusing their
// further requests). Runs when the process ends; tests call it to reap.
void JoinAllWorkers();
