// Precompiled for the widget test executables, on top of test_pch.h.
#pragma once

#include <QtWidgets>
#include <QTest>
