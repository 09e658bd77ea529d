import os
from dataclasses import dataclass
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

_Input = Union[str, os.PathLike, "Study", Mapping[str, Any]]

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

def map_studies(task: Callable[[Any, str], Optional[List[str]]], inputs: Sequence[_Input],
                out_dir: Union[str, os.PathLike], *, client: Any = None,
                scheduler: Optional[str] = None, n_workers: int = 2,
                overwrite: bool = False) -> BatchResult:
    """Run task(volume, folder) per study on Dask distributed; failures recorded, outputs atomic."""

def render_studies(inputs: Sequence[_Input], views: Mapping[str, Mapping[str, Any]],
                   out_dir: Union[str, os.PathLike], *, window: Any = None,
                   annotations: bool = True, save_arrays: bool = False, client: Any = None,
                   scheduler: Optional[str] = None, n_workers: int = 2, overwrite: bool = False) -> BatchResult:
    """Render the same views of many studies to <out>/<study>/<view>.png."""
