// Precompiled for the widget test executables, on top of test_pch.h.
#pragma once

#include <QApplication>
#include <QTest>
#include <QWidget>
