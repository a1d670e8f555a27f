#pragma once
// The C++ containers the module shares with Python by reference instead of converting them to
// lists. Every binding file must see these declarations before it binds or casts one of them: a
// file that did not would convert them silently and break the one-definition rule unnoticed.
#include <pybind11/pybind11.h>

#include <utility>
#include <vector>

#include "deravirazev/TriggerRecords.h"

namespace deravirazev::python {

namespace py = pybind11;

using FlashCamTriggers = std::vector<FlashCamTrigger>;
using MultiPMTTriggers = std::vector<MultiPMTTrigger>;
using PEEntry = std::pair<int, std::vector<double>>;
using PEList = std::vector<PEEntry>;

}  // namespace deravirazev::python

PYBIND11_MAKE_OPAQUE(std::vector<double>)
PYBIND11_MAKE_OPAQUE(std::vector<int>)
PYBIND11_MAKE_OPAQUE(std::vector<unsigned short>)
PYBIND11_MAKE_OPAQUE(deravirazev::python::FlashCamTriggers)
PYBIND11_MAKE_OPAQUE(deravirazev::python::MultiPMTTriggers)
PYBIND11_MAKE_OPAQUE(deravirazev::python::PEList)
