// Device-independent bitmaps: a bitmap's description and its pixels copied
// out in a requested format, and the device context the copy goes through.
#pragma once

#include "platform/win/wingdi.h"

namespace win {

using HBITMAP = void*;

struct BITMAP {
  LONG bmType;
  LONG bmWidth;
  LONG bmHeight;
  LONG bmWidthBytes;
  WORD bmPlanes;
  WORD bmBitsPixel;
  LPVOID bmBits;
};

struct BITMAPINFOHEADER {
  DWORD biSize;
  LONG biWidth;
  LONG biHeight;  // negative: rows from top to bottom
  WORD biPlanes;
  WORD biBitCount;
  DWORD biCompression;
  DWORD biSizeImage;
  LONG biXPelsPerMeter;
  LONG biYPelsPerMeter;
  DWORD biClrUsed;
  DWORD biClrImportant;
};

struct RGBQUAD {
  BYTE rgbBlue;
  BYTE rgbGreen;
  BYTE rgbRed;
  BYTE rgbReserved;
};

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};

constexpr DWORD BI_RGB = 0;
constexpr UINT DIB_RGB_COLORS = 0;

// A device context of the window's client area, or of the screen for NULL;
// released with ReleaseDC (1 when released, 0 for a context not handed out).
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);

// Fills a BITMAP for a bitmap handle; returns the bytes written (or needed,
// for a null buffer), 0 on failure.
int GetObjectW(HANDLE object, int size, LPVOID buffer);

// Copies lines of the bitmap into bits in the header's format (32 bits per
// pixel, BI_RGB, the bitmap's width; bottom-up or, for a negative height,
// top-down) and returns the lines copied; 0 on failure. With bits null it
// fills in the header instead.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT start, UINT lines, LPVOID bits, BITMAPINFO* info,
              UINT usage);

}  // namespace win
