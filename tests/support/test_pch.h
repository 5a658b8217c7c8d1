// Precompiled for every test executable: the headers nearly every test source
// includes and that take much of its compile time (the test framework, the
// JSON library, a few Qt Core classes, the standard library). Kept lean: a
// larger header set makes a precompiled file that costs more to load than it
// saves.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>
