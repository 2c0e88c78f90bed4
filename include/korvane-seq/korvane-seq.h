// SPDX-License-Identifier: MIT
// Includes every public header of the library.
#pragma once

#include <korvane-seq/ImageAcquisition.h>
#include <korvane-seq/ImagePool.h>
#include <korvane-seq/SequenceBase.h>
#include <korvane-seq/SequenceDelayedDummy.h>
#include <korvane-seq/SequenceDelayedTempo.h>
#include <korvane-seq/SequenceDose.h>
#include <korvane-seq/SequenceDummy.h>
#include <korvane-seq/SequenceException.h>
#include <korvane-seq/SequenceImage.h>
#include <korvane-seq/SequenceList.h>
#include <korvane-seq/SequenceListAll.h>
#include <korvane-seq/SequenceListForGrid.h>
#include <korvane-seq/SequenceNull.h>
#include <korvane-seq/SequenceOffset.h>
#include <korvane-seq/SequenceProcessing.h>
#include <korvane-seq/SequenceProcessingImage.h>
#include <korvane-seq/SequenceTempo.h>
#include <korvane-seq/SequenceTimeGrid.h>
#include <korvane-seq/SequenceXRay.h>
#include <korvane-seq/Version.h>
#include <korvane-seq/WaitingThread.h>
#include <korvane-seq/XTime.h>
