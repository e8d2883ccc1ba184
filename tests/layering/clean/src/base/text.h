#pragma once
#include <mutex>
#include <string>
