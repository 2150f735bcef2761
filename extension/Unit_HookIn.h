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

// How long the end of the process waits for the workers that still run.
inline constexpr std::chrono::milliseconds kExitWait{2000};

// Refuses the workers' further requests, signals them and waits at most
// kExitWait for all of them together; frees every worker that has ended. One
// still running after the wait (stuck in a request) is abandoned: never freed,
// with the library kept loaded under it, so that the process can end. True
// when every worker ended. Runs when the process ends; tests call it to reap.
bool JoinAllWorkers();
