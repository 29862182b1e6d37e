// The glyphs the panel uses: outline icons on a 24-unit grid, stroked in the text colour.
export {
  ArrowLeft,
  Check,
  ChevronDown,
  CircleAlert,
  CircleCheck,
  CircleX,
  Copy,
  ExternalLink,
  Info,
  Link,
  Pencil,
  Play,
  TriangleAlert,
  X,
} from 'lucide-vue-next'
