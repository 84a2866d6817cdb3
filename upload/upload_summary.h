#pragma once

#include "upload/upload_worker.h"

#include <QString>

// What the upload window says once its uploads have ended: one line for the logs, and the
// window's status with each failure and each thing left on the server on a line of its own.
struct UploadSummary {
    QString line;          // "Upload cancelled: 3 files uploaded to /www; 1 cancelled, 2 not sent"
    QString status;        // the line, then the failures and what was left on the server
    bool problem = false;  // anything but a complete upload
};

// Adds one request's outcome to those of the requests before it since the window was idle.
void add_outcome(UploadOutcome& batch, const UploadOutcome& outcome);
// The summary of the requests in `batch`.
UploadSummary summarize(const UploadOutcome& batch);
