import os
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

_Input = Union[str, os.PathLike, "Study", "Query", Mapping[str, Any]]
_Inputs = Union["Query", str, Sequence[_Input]]

@dataclass
class Query:
    server: str
    patient_id: str = ""
    study_date: str = ""
    modality: str = ""
    limit: int = 0

def find_series(server: Union[str, Query], *, patient_id: str = "", study_date: str = "", modality: str = "",
                limit: int = 0) -> List[Dict[str, Any]]:
    """The series of the studies a QIDO-RS search of a DICOMweb server finds."""

@dataclass
class Study:
    path: str
    name: Optional[str] = None
    options: Dict[str, Any] = ...

@dataclass
class StudyResult:
    name: str
    path: str
    ok: bool
    message: str = ""
    files: List[str] = ...
    seconds: float = 0.0

@dataclass
class BatchResult:
    studies: List[StudyResult]
    seconds: float
    workers: int
    @property
    def done(self) -> List[StudyResult]: ...
    @property
    def failed(self) -> Dict[str, str]: ...
    @property
    def studies_per_second(self) -> float: ...
    def summary(self) -> str: ...

class BatchError(RuntimeError):
    """A batch that cannot run at all (workers that cannot start, a task that cannot be sent)."""

def map_studies(task: Callable[[Any, str], Optional[List[str]]], inputs: _Inputs,
                out_dir: Union[str, os.PathLike], *, client: Any = None,
                scheduler: Optional[str] = None, n_workers: int = 2,
                overwrite: bool = False) -> BatchResult:
    """Run task(volume, folder) per study on Dask distributed; failures recorded, outputs atomic."""

def render_studies(inputs: _Inputs, views: Mapping[str, Mapping[str, Any]],
                   out_dir: Union[str, os.PathLike], *, window: Any = None,
                   annotations: bool = True, save_arrays: bool = False, client: Any = None,
                   scheduler: Optional[str] = None, n_workers: int = 2, overwrite: bool = False) -> BatchResult:
    """Render the same views of many studies to <out>/<study>/<view>.png."""

def store_studies(task: Callable[[Any], Any], inputs: _Inputs, to: Optional[str] = None, *,
                  description: str = "Tarvelin derived series", derivation: str = "", series_number: int = 1001,
                  client: Any = None, scheduler: Optional[str] = None, n_workers: int = 2) -> BatchResult:
    """Store task(volume) of every input as a derived series with STOW-RS (tarvelin.write)."""
