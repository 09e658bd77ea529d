from dataclasses import dataclass
from typing import Any, Optional

import numpy as np

CURVE_POINTS: int

@dataclass
class MprMagZParams:
    dst_offset: int = 0
    src_offset: int = 0
    width: int = 0
    row_count: Optional[int] = None
    dst_pixel_step: int = 1
    dst_row_step: int = 0
    blends: Any = ...
    def pack(self) -> bytes: ...

@dataclass
class MprSagiCoroParams:
    tmp_offset: int = 0
    vol_offset: int = 0
    sample_step: int = 1
    lines_per_slice: int = 0
    sample_count: int = 0
    slice_count: int = 0
    through_slice: MprMagZParams = ...
    def pack(self) -> bytes: ...

@dataclass
class MprOblAxialParams:
    tmp_offset: int = 0
    vol_offset: int = 0
    reserved0: int = 0
    slice_width: int = 0
    slice_height: int = 0
    sample_count: int = 0
    slice_count: int = 0
    step_x: int = 0
    step_y: int = 0
    start_x: int = 0
    start_y: int = 0
    through_slice: MprMagZParams = ...
    def pack(self) -> bytes: ...

@dataclass
class MprOblSagiCoroParams:
    dst_offset: int = 0
    vol_offset: int = 0
    reserved0: int = 0
    slice_width: int = 0
    slice_height: int = 0
    dst_width: int = 0
    dst_height: Optional[int] = None
    start_x: int = 0
    start_y: int = 0
    step_x: int = 0
    step_y: int = 0
    row_step_x: int = 0
    row_step_y: int = 0
    fill_value: int = 0
    reserved1: int = 0
    reserved2: int = 0
    reserved3: int = 0
    reserved4: int = 0
    reserved5: int = 0
    reserved6: int = 0
    blends: Any = ...
    def pack(self) -> bytes: ...

@dataclass
class CurveMprAxialParams:
    tmp_offset: int = 0
    vol_offset: int = 0
    reserved0: int = 0
    slice_width: int = 0
    slice_height: int = 0
    sample_count: int = 0
    slice_count: int = 0
    points: Any = ...
    through_slice: MprMagZParams = ...
    def pack(self) -> bytes: ...

@dataclass
class CurveMprSaCoParams:
    dst_offset: int = 0
    vol_offset: int = 0
    reserved0: int = 0
    slice_width: int = 0
    slice_height: int = 0
    dst_width: int = 0
    dst_height: Optional[int] = None
    sample_stride: int = 1
    line_stride: int = 0
    start_pos: int = 0
    step_pos: int = 0
    points: Any = ...
    def pack(self) -> bytes: ...

@dataclass
class MprMagParams:
    dst_offset: int = 0
    src_offset: int = 0
    src_width: int = 0
    src_height: int = 0
    start_x: int = 0
    start_y: int = 0
    dst_width: int = 0
    dst_height: int = 0
    step_x: int = 4096
    step_y: int = 4096
    def pack(self) -> bytes: ...

@dataclass
class MprMagAParams(MprMagParams):
    fill_value: int = 0

def mpr_mag_z(src: np.ndarray, params: MprMagZParams, out: Optional[np.ndarray] = None) -> np.ndarray:
    """MprMagZ, checked."""
def mpr_sagi_coro(vol: Any, params: MprSagiCoroParams, out: Optional[np.ndarray] = None,
                  tmp: Optional[np.ndarray] = None) -> np.ndarray:
    """MprSagiCoro, checked."""
def mpr_obl_axial(vol: Any, params: MprOblAxialParams, out: Optional[np.ndarray] = None,
                  tmp: Optional[np.ndarray] = None) -> np.ndarray:
    """MprOblAxial, checked."""
def mpr_obl_sagi_coro(vol: Any, params: MprOblSagiCoroParams,
                      out: Optional[np.ndarray] = None) -> np.ndarray:
    """MprOblSagiCoro, checked."""
def curve_mpr_axial(vol: Any, params: CurveMprAxialParams, out: Optional[np.ndarray] = None,
                    tmp: Optional[np.ndarray] = None) -> np.ndarray:
    """CurveMprAxial, checked."""
def curve_mpr_sa_co(vol: Any, params: CurveMprSaCoParams,
                    out: Optional[np.ndarray] = None) -> np.ndarray:
    """CurveMprSaCo, checked."""
def mpr_mag(src: np.ndarray, params: MprMagParams, out: Optional[np.ndarray] = None) -> np.ndarray:
    """MprMag, checked (writes the two guard rows of src)."""
def mpr_mag_a(src: np.ndarray, params: MprMagAParams, out: Optional[np.ndarray] = None) -> np.ndarray:
    """MprMagA, checked (writes the two guard rows of src)."""
def mem_clear(dst: np.ndarray, dst_offset: int, width: int, height: int, dst_pitch: int,
              value: int) -> None:
    """MemClear, checked."""
def mem_to_mem(dst: np.ndarray, src: np.ndarray, dst_offset: int, src_offset: int,
               dst_pitch: int, src_pitch: int, width: int, height: int) -> None:
    """MemToMem, checked."""
def mem_to_mem_t(dst: np.ndarray, src: np.ndarray, dst_offset: int, src_offset: int,
                 dst_pitch: int, src_pitch: int, width: int, height: int,
                 src_element_step: int, src_row_step: int) -> None:
    """MemToMemT, checked."""
